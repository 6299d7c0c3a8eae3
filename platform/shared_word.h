// A 16-bit word shared between the program and an interrupt handler: the
// receive ring's indices. Each target defines the class shared_word in its
// own header: on a PC a plain volatile word is enough (one access is
// indivisible); on Linux the handler runs on another thread, so stores
// publish with release and loads acquire.
//
// A program waits for the handler by reading such a word in a loop. So that
// the wait does not keep a processor busy, on Linux every load and store
// tells the platform: a load that comes after a long run of loads with no
// store to any shared word in between may sleep until the next store (which
// wakes it), or at most a bound that grows while nothing is stored. A load
// right after a store is never delayed.
#ifndef GRABVAR_PLATFORM_SHARED_WORD_H
#define GRABVAR_PLATFORM_SHARED_WORD_H

// platform/linux/include or platform/dos/include, by the build.
#include <shared_word_target.h>

#endif
