// A parallel port model wired to a real parallel port through Linux ppdev
// (/dev/parportN).
#ifndef GRABVAR_CONNECTORS_PPDEV_H
#define GRABVAR_CONNECTORS_PPDEV_H

#include "connectors/ioctl.h"
#include "connectors/lines.h"
#include "connectors/poll_backoff.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace pc {

// Claims the port exclusively for its lifetime, its data pins driving
// (forward). close() and the destructor, and release() for exits that skip
// destructors, put the data and control registers back as they were found
// and release the port.
class PpdevLines : public ParallelLines {
    struct Key {};

public:
    // The reason of a failure is "device is busy (claimed by another
    // program)", "not a parallel port device", or the system's text.
    // Failures once in use go to events.
    static OpenResult<std::unique_ptr<PpdevLines>> open(const std::string &path, Events events,
                                                        IoctlCall ioctl = system_ioctl);

    PpdevLines(Key, int fd, Events events, IoctlCall ioctl);
    ~PpdevLines() override;
    PpdevLines(const PpdevLines &) = delete;
    PpdevLines &operator=(const PpdevLines &) = delete;

    // A request that fails because the port is gone (device_gone) is
    // reported as the port's failure, once; the status then reads 0xFF.
    void write_data(uint8_t value) override;     // PPWDATA
    // PPRSTATUS; a poll that finds the status unchanged for long backs off
    // (PollBackoff): the port gives no notice of a change on these pins.
    uint8_t read_status() override;
    void write_control(uint8_t value) override;  // PPWCONTROL

    void close();  // idempotent
    // Restores the registers and releases the port (PPRELEASE), once; the
    // pins are left alone afterwards. Safe from any thread.
    void release();

private:
    // The request on the port while it is claimed; a failure that says the
    // port is gone is reported.
    void request(unsigned long request, const char *name, void *arg);

    int fd_;
    IoctlCall ioctl_;
    PollBackoff backoff_;
    const Events events_;
    std::atomic<bool> failed_{false};
    std::mutex mutex_;
    bool saved_ = false;
    uint8_t saved_data_ = 0, saved_control_ = 0;
    bool released_ = false;
    bool closed_ = false;
};

// A ppdev device at path as a connector for a parallel port.
OpenResult<Connection> connect_ppdev(const std::string &path, Events events,
                                     IoctlCall ioctl = system_ioctl);

}  // namespace pc

#endif
