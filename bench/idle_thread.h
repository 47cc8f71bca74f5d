// Every benchmark program starts one thread that never does anything, before
// anything else: a process that has only ever had one thread lets glibc skip
// the atomic instructions in pthread_mutex_lock and in malloc's arena locks,
// which flatters every mutex-based arm and the runtime heap itself, and the
// virtual machine's process the library lives in is never single-threaded.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

namespace bench {

inline void startIdleThread() {
    // Never destroyed: a condition variable must not be destroyed while a
    // thread waits on it, and this one is waited on until the process ends.
    auto *mutex = new std::mutex;
    auto *idle = new std::condition_variable;
    std::thread([mutex, idle] {
        std::unique_lock<std::mutex> lock(*mutex);
        idle->wait(lock, [] { return false; });
    }).detach();
}

} // namespace bench
