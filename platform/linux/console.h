// The console's part in the end of the program on Linux.
#ifndef GRABVAR_PLATFORM_LINUX_CONSOLE_H
#define GRABVAR_PLATFORM_LINUX_CONSOLE_H

namespace host {

// When the console is a terminal and its output stopped in the middle of a
// line ("User interrupt.", a percentage), ends that line, so that what comes
// next (the shell's prompt, a line on stderr) starts a line of its own.
// Otherwise does nothing: a pipe or file gets the program's output exactly.
// Runs as a cleanup at every end of the program. Any thread.
void end_console_line();

}  // namespace host

#endif
