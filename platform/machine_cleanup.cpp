// Work that must run however the program ends, and the platform's fatal error.
#include "platform/machine.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <utility>

namespace pc {

namespace {

struct CleanupRegistry {
    std::mutex mutex;
    int next_id = 1;
    std::vector<std::pair<int, std::function<void()>>> entries;  // in registration order
};

// Never destroyed: cleanups are registered and run from static destructors
// and exit paths that may come after this file's statics would be gone.
CleanupRegistry &registry() {
    static CleanupRegistry *const instance = std::make_unique<CleanupRegistry>().release();
    return *instance;
}

}  // namespace

int register_cleanup(std::function<void()> fn) {
    CleanupRegistry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    int id = r.next_id++;
    r.entries.emplace_back(id, std::move(fn));
    return id;
}

void unregister_cleanup(int id) {
    CleanupRegistry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (auto it = r.entries.begin(); it != r.entries.end(); ++it) {
        if (it->first == id) {
            r.entries.erase(it);
            return;
        }
    }
}

void run_cleanups() {
    CleanupRegistry &r = registry();
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard<std::mutex> lock(r.mutex);
            if (r.entries.empty()) return;
            fn = std::move(r.entries.back().second);
            r.entries.pop_back();
        }
        // Taken off the list before it runs: a cleanup that ends the program
        // itself (fatal) runs the rest, and none runs twice.
        if (fn) fn();
    }
}

void fatal(const char *fmt, ...) {
    std::string line = program_invocation_short_name;
    line += ": ";
    va_list args;
    va_start(args, fmt);
    va_list measure;
    va_copy(measure, args);
    int length = std::vsnprintf(nullptr, 0, fmt, measure);
    va_end(measure);
    if (length > 0) {
        std::string text(static_cast<size_t>(length) + 1, '\0');
        std::vsnprintf(&text[0], text.size(), fmt, args);
        text.pop_back();
        line += text;
    }
    va_end(args);
    line += '\n';
    // One write, so the line is not interleaved with other output.
    ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
    run_cleanups();
    _exit(1);
}

}  // namespace pc
