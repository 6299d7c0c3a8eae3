// A pseudo-terminal for the serial link: the calculator keeps the master
// side, the receiver opens the slave by its path.
#ifndef GRABVAR_CALC_PTY_H
#define GRABVAR_CALC_PTY_H

#include <chrono>
#include <memory>
#include <string>

namespace calc {

class Pty {
public:
    // Opens a pty in raw mode (no echo, no translation, 8 bits). Keeps a
    // slave descriptor open for its whole life, so that bytes written before
    // the receiver opens the slave wait for it, and the master never sees a
    // hang-up between the receiver's opens. Null with *error on failure.
    static std::unique_ptr<Pty> open(std::string *error);
    ~Pty();
    Pty(const Pty &) = delete;
    Pty &operator=(const Pty &) = delete;

    int master() const { return master_; }
    const std::string &slave_path() const { return slave_path_; }
    // Waits until the receiver has read every byte written to the master
    // (the slave's input queue is empty), at most timeout: bytes still
    // queued when the master closes are lost.
    void wait_until_read(std::chrono::milliseconds timeout) const;

private:
    struct Key {};  // construction only through open()

public:
    explicit Pty(Key) {}

private:
    int master_ = -1;
    int slave_ = -1;
    std::string slave_path_;
};

}  // namespace calc

#endif
