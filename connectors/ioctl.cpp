#include "connectors/ioctl.h"

#include <sys/ioctl.h>

namespace pc {

int system_ioctl(int fd, unsigned long request, void *arg) { return ::ioctl(fd, request, arg); }

}  // namespace pc
