// A parallel port model wired to a real parallel port through Linux ppdev
// (/dev/parportN).
#ifndef GRABVAR_PLATFORM_PPDEV_H
#define GRABVAR_PLATFORM_PPDEV_H

#include "platform/ioctl.h"
#include "platform/lines.h"

#include <memory>
#include <mutex>
#include <string>

namespace pc {

// Claims the port exclusively for its lifetime, its data pins driving
// (forward). close() (and the destructor, and the cleanup registered for
// exits that skip destructors) puts the data and control registers back as
// they were found and releases the port.
class PpdevLines : public ParallelLines {
    struct Key {};

public:
    // Null on failure, with *error (if given) set to the reason ("device is
    // busy (claimed by another program)", "not a parallel port device", or
    // the system's text) and errno to its cause.
    static std::unique_ptr<PpdevLines> open(const std::string &path, std::string *error,
                                            IoctlCall ioctl = system_ioctl);

    PpdevLines(Key, int fd, IoctlCall ioctl);
    ~PpdevLines() override;
    PpdevLines(const PpdevLines &) = delete;
    PpdevLines &operator=(const PpdevLines &) = delete;

    void write_data(uint8_t value) override;     // PPWDATA
    uint8_t read_status() override;              // PPRSTATUS
    void write_control(uint8_t value) override;  // PPWCONTROL

    void close();  // idempotent

private:
    void release();  // restore registers, PPRELEASE; once

    int fd_;
    IoctlCall ioctl_;
    std::mutex mutex_;
    bool saved_ = false;
    uint8_t saved_data_ = 0, saved_control_ = 0;
    bool released_ = false;
    bool closed_ = false;
    int cleanup_id_ = 0;
};

}  // namespace pc

#endif
