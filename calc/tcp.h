// A TCP connection for the calculator's end of an emulated serial port: the
// simulator listens, the PC emulator's serial port connects to it (as
// DOSBox's nullmodem does with server:HOST port:PORT).
#ifndef GRABVAR_CALC_TCP_H
#define GRABVAR_CALC_TCP_H

#include <cstdint>
#include <memory>
#include <string>

#include "calc/link.h"

namespace calc {

class TcpListener {
public:
    // Listens on "HOST:PORT" (an IPv4 address; port 0: one the system
    // picks). Null with *error on failure.
    static std::unique_ptr<TcpListener> open(const std::string &host_port, std::string *error);
    ~TcpListener();
    TcpListener(const TcpListener &) = delete;
    TcpListener &operator=(const TcpListener &) = delete;

    // "HOST:PORT" with the port really listened on.
    const std::string &address() const { return address_; }

    // Waits for one connection; its descriptor (the caller owns it), or -1
    // with *error when none came by deadline. The listener then closes: one
    // peer only.
    int accept(Clock::time_point deadline, std::string *error);

private:
    struct Key {};

public:
    explicit TcpListener(Key) {}

private:
    int fd_ = -1;
    std::string address_;
};

// A connected socket, closed at the end.
class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket();
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

}  // namespace calc

#endif
