// A thread that runs one piece of work and then stays alive, doing nothing,
// until the object goes: for a case that needs a page owned by another
// thread that has not ended (a thread that ends hands its runs on, and the
// next thread to change one of their bits takes them over).
#pragma once

#include <atomic>
#include <future>
#include <thread>
#include <utility>

class LiveThread {
public:
    // Returns once `work` is done on the new thread.
    template <class Work> explicit LiveThread(Work work) {
        std::promise<void> done;
        std::future<void> ready = done.get_future();
        thread_ = std::thread([this, work = std::move(work), done = std::move(done)]() mutable {
            work();
            done.set_value();
            while (!release_.load(std::memory_order_acquire)) std::this_thread::yield();
        });
        ready.wait();
    }
    ~LiveThread() {
        release_.store(true, std::memory_order_release);
        thread_.join();
    }
    LiveThread(const LiveThread &) = delete;
    LiveThread &operator=(const LiveThread &) = delete;

private:
    std::atomic<bool> release_{false};
    std::thread thread_;
};
