#include "calc/tcp.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace calc {

std::unique_ptr<TcpListener> TcpListener::open(const std::string &host_port, std::string *error) {
    auto fail = [&](const std::string &why) {
        if (error) *error = host_port + ": " + why;
        return nullptr;
    };
    const size_t colon = host_port.rfind(':');
    if (colon == std::string::npos) return fail("give HOST:PORT");
    const std::string host = host_port.substr(0, colon), port_text = host_port.substr(colon + 1);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1)
        return fail("not an IPv4 address: " + host);
    char *end = nullptr;
    const unsigned long port = std::strtoul(port_text.c_str(), &end, 10);
    if (port_text.empty() || *end || port > 65535) return fail("not a port number: " + port_text);
    addr.sin_port = htons(static_cast<uint16_t>(port));

    auto l = std::make_unique<TcpListener>(Key{});
    l->fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (l->fd_ < 0) return fail(std::string("socket: ") + std::strerror(errno));
    const int on = 1;
    setsockopt(l->fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(l->fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
        return fail(std::string("bind: ") + std::strerror(errno));
    if (listen(l->fd_, 1) != 0) return fail(std::string("listen: ") + std::strerror(errno));
    socklen_t len = sizeof addr;
    getsockname(l->fd_, reinterpret_cast<sockaddr *>(&addr), &len);
    l->address_ = host + ":" + std::to_string(ntohs(addr.sin_port));
    return l;
}

TcpListener::~TcpListener() {
    if (fd_ >= 0) close(fd_);
}

int TcpListener::accept(Clock::time_point deadline, std::string *error) {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{fd_, POLLIN, 0};
        const int n = poll(&p, 1, static_cast<int>(std::clamp<long long>(left.count(), 0, 1000)));
        if (n > 0) break;
        if (n < 0 && errno != EINTR) {
            if (error) *error = std::string("poll: ") + std::strerror(errno);
            return -1;
        }
        if (Clock::now() >= deadline) {
            if (error) *error = "no connection on " + address_;
            return -1;
        }
    }
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        if (error) *error = std::string("accept: ") + std::strerror(errno);
        return -1;
    }
    // Every byte and line change goes out at once, as on a wire.
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    close(fd_);
    fd_ = -1;
    return fd;
}

Socket::~Socket() {
    if (fd_ >= 0) close(fd_);
}

}  // namespace calc
