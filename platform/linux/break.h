// Ctrl-C as DOS handles it, shared by the files of the DOS API.
//
// SIGINT only records the break. The program's thread acts on it at its next
// check point: a console call always, any other system call (file
// operations, access) only while break checking is on (setcbrk(1)).
#ifndef GRABVAR_PLATFORM_LINUX_BREAK_H
#define GRABVAR_PLATFORM_LINUX_BREAK_H

namespace dos {
namespace brk {

enum class Point { console, system };

// Acts on a pending break at a check point of the given kind: runs the
// handler, and ends the process (cleanups, exit status kExitInterrupted)
// when it returns 0.
void check(Point point);

// A descriptor that becomes readable when a break arrives, so that a wait for
// console input can wake up and act on it; -1 before ctrlbrk().
int wakeup_fd();

}  // namespace brk
}  // namespace dos

#endif
