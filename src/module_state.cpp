// SPDX-License-Identifier: MIT
#include "module_state.h"

namespace orvane {

// Defines the process-wide state shared between orvane_init and the capture thread; the build
// fails where any of these atomic types would need a lock.
static_assert(std::atomic<orvane_voice_callback>::is_always_lock_free);
static_assert(std::atomic<Device>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

// Constant-initialised: no start-up code runs.
std::atomic<orvane_voice_callback> m_callback{nullptr};
// Empty is -1, not 0, because 0 is a valid descriptor that close_device would close.
std::atomic<Device> m_device{kNoDevice};
std::atomic<Device> m_in_use{kNoDevice};
std::atomic<Device> m_retired{kNoDevice};
std::atomic<int> m_retired_lock{-1};
std::atomic<int> m_spi_bufsiz{0};
std::atomic<int> m_sys_error{0};
std::atomic<int> m_last_error{0};
std::atomic<int> m_cs_gpio_id{0};
pthread_t sound_read_thread{};
std::atomic<bool> inited{false};
std::atomic<bool> started{false};

}  // namespace orvane
