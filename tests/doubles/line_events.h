// What a connector reports once in use, collected for a test to look at:
// the events that every open takes.
#ifndef GRABVAR_TESTS_DOUBLES_LINE_EVENTS_H
#define GRABVAR_TESTS_DOUBLES_LINE_EVENTS_H

#include "connectors/lines.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace doubles {

class EventLog : public pc::LineEvents {
public:
    void failed(const std::string &why) override { add(failed_, why); }
    void hung_up(const std::string &why) override { add(hung_up_, why); }

    // What has been reported so far.
    std::vector<std::string> failures() { return wait_for(failed_, std::chrono::milliseconds(0)); }
    std::vector<std::string> hang_ups() { return wait_for(hung_up_, std::chrono::milliseconds(0)); }
    // The reports of one kind once there is one, or none after ten seconds.
    std::vector<std::string> wait_for_failure() { return wait_for(failed_, std::chrono::seconds(10)); }
    std::vector<std::string> wait_for_hang_up() { return wait_for(hung_up_, std::chrono::seconds(10)); }

private:
    void add(std::vector<std::string> &to, const std::string &why) {
        std::lock_guard<std::mutex> lock(mutex_);
        to.push_back(why);
        cv_.notify_all();
    }
    std::vector<std::string> wait_for(std::vector<std::string> &of,
                                      std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait_for(lock, timeout, [&] { return !of.empty(); });
        return of;
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> failed_, hung_up_;
};

inline std::shared_ptr<EventLog> event_log() { return std::make_shared<EventLog>(); }

}  // namespace doubles

#endif
