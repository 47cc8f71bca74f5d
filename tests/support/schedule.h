// Forced interleavings for the scalable registry's schedule points
// (schedule_points.h): each Actor runs one piece of work on a thread of its
// own, and the test moves it from point to point, so that the order of every
// step that matters is the test's, not the scheduler's. Threads that are not
// an Actor's pass every point without stopping.
#pragma once

#include "schedule_points.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace schedule {

using heapfunnel::SchedulePoint;

const char *nameOf(SchedulePoint point);

class Actor {
public:
    // The thread starts at once and waits for the first runUntil or finish
    // before it begins `work`.
    Actor(const char *name, std::function<void()> work);
    ~Actor();
    Actor(const Actor &) = delete;
    Actor &operator=(const Actor &) = delete;

    // Lets the thread go on until it next reaches `point`, where it parks
    // (true), or until its work is done (false).
    bool runUntil(SchedulePoint point);
    // Lets the thread go on to the end of its work.
    void finish();
    bool done() const;

    // For the points themselves.
    void reached(SchedulePoint point);

private:
    void waitFor(std::unique_lock<std::mutex> &lock, const std::function<bool()> &ready);

    const char *name_;
    std::function<void()> work_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool go_ = false, parked_ = false, done_ = false, hasTarget_ = false;
    SchedulePoint target_{};
    std::thread thread_;
};

} // namespace schedule
