// The definition of the points' hook is this file's.
#define HEAPFUNNEL_SCHEDULE_POINTS
#include "schedule.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace schedule {

namespace {
// Set by each actor's thread to its own Actor, so a point reached in library code finds whom to
// park without being passed it.
thread_local Actor *currentActor = nullptr;
// Long enough for a loaded machine or an emulator; a schedule that cannot
// happen ends the test program at once rather than hanging it.
constexpr auto patience = std::chrono::seconds(60);
} // namespace

const char *nameOf(SchedulePoint point) {
    switch (point) {
    case SchedulePoint::recordLinkRead: return "recordLinkRead";
    case SchedulePoint::recordZoneTaken: return "recordZoneTaken";
    case SchedulePoint::recordPinned: return "recordPinned";
    case SchedulePoint::generalRecordLinkRead: return "generalRecordLinkRead";
    case SchedulePoint::recordLinkEmpty: return "recordLinkEmpty";
    case SchedulePoint::lookupLinkRead: return "lookupLinkRead";
    case SchedulePoint::lookupSlotRead: return "lookupSlotRead";
    case SchedulePoint::inlineChangeRead: return "inlineChangeRead";
    case SchedulePoint::bitmapFilled: return "bitmapFilled";
    case SchedulePoint::reallocReturned: return "reallocReturned";
    case SchedulePoint::ownWordRead: return "ownWordRead";
    case SchedulePoint::othersBlockTaken: return "othersBlockTaken";
    case SchedulePoint::abandonedRunSeen: return "abandonedRunSeen";
    case SchedulePoint::reclaimLinkRead: return "reclaimLinkRead";
    case SchedulePoint::slabAnswered: return "slabAnswered";
    }
    return "?";
}

Actor::Actor(const char *name, std::function<void()> work) : name_(name), work_(std::move(work)) {
    thread_ = std::thread([this] {
        currentActor = this;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            waitFor(lock, [this] { return go_; });
            go_ = false;
        }
        // Runs with the mutex released, because the points inside the work lock it again in
        // reached().
        work_();
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
        changed_.notify_all();
    });
}

Actor::~Actor() { finish(); }

// Called with the mutex held, by the test and by the actor's thread alike, so the limit also
// covers an actor left parked or not yet started. The condition is rechecked on each wake-up,
// since both sides share one condition variable.
void Actor::waitFor(std::unique_lock<std::mutex> &lock, const std::function<bool()> &ready) {
    if (!changed_.wait_for(lock, patience, ready)) {
        std::fprintf(stderr, "schedule: actor %s waited too long (target %s)\n", name_,
                     hasTarget_ ? nameOf(target_) : "none");
        std::abort();
    }
}

bool Actor::runUntil(SchedulePoint point) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (done_) return false;
    target_ = point;
    hasTarget_ = true;
    // Clears the previous park, or the wait below would return at once, before the thread had
    // moved.
    parked_ = false;
    go_ = true;
    changed_.notify_all();
    waitFor(lock, [this] { return parked_ || done_; });
    return parked_;
}

void Actor::finish() {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!done_) {
            // With no target the remaining points let the thread through, so it cannot park again.
            hasTarget_ = false;
            parked_ = false;
            go_ = true;
            changed_.notify_all();
            waitFor(lock, [this] { return done_; });
        }
    }
    // Joins after the lock is gone, as the ending thread may still hold or need the mutex. A
    // second call, such as the destructor's after an explicit finish(), finds nothing to join.
    if (thread_.joinable()) thread_.join();
}

bool Actor::done() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return done_;
}

void Actor::reached(SchedulePoint point) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!hasTarget_ || target_ != point) return;
    // A target serves once: after runUntil(recordPinned), recordLinkRead is passed, the first
    // recordPinned parks, and later ones pass unless asked for again.
    hasTarget_ = false;
    parked_ = true;
    changed_.notify_all();
    waitFor(lock, [this] { return go_; });
    // Uses up the permission, so the next park waits for a new one.
    go_ = false;
}

} // namespace schedule

void heapfunnel::schedulePointReached(SchedulePoint point) {
    if (schedule::currentActor != nullptr) schedule::currentActor->reached(point);
}
