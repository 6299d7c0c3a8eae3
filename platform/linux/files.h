// The files the program has open, for ends of the program that are not its
// own exit: a signal that ends it, or a fatal error of the platform.
#ifndef GRABVAR_PLATFORM_LINUX_FILES_H
#define GRABVAR_PLATFORM_LINUX_FILES_H

namespace host {

// Writes out what the program's open files hold and keeps the program from
// writing to them any more, so that what was received is on disk as far as
// it got when the process ends. Safe from any thread while the program runs.
void flush_open_files();

}  // namespace host

#endif
