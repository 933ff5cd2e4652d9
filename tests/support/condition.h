// SPDX-License-Identifier: MIT
// A condition that other threads change (a callback, say) and a test waits
// for with a deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace board {

class Signal {
  public:
    template <class F>
    void update(F&& change) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            change();
        }
        cv_.notify_all();
    }
    template <class P>
    bool wait_until(P&& done, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, timeout, done);
    }
    std::mutex& mutex() { return mu_; }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
};

}  // namespace board
