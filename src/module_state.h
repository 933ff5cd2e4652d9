// SPDX-License-Identifier: MIT
// The one module state of the process, shared by device setup, diagnostics
// and the capture thread.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "orvane.h"

namespace orvane {

// Read by the capture thread at every poll while orvane_init may replace
// them: lock-free atomics, so that a call during capture is well defined.
extern std::atomic<orvane_voice_callback> m_callback;
extern std::atomic<int> m_fd;
extern std::atomic<int> m_gpiofd;
// The longest transfer the spidev driver accepts (its bufsiz parameter),
// read at orvane_init; 0 when unknown: a payload then goes in one read.
extern std::atomic<int> m_spi_bufsiz;

extern std::atomic<int> m_sys_error;
extern std::atomic<int> m_last_error;
extern std::atomic<int> m_cs_gpio_id;

extern pthread_t sound_read_thread;
extern std::atomic<bool> inited;
extern std::atomic<bool> started;

// Message text of a result code; "unknown error" outside 0..8.
const char* error_code_to_string(std::uint32_t code);

// Drives the chip-select line whose value file is `gpiofd`: "1\n" for a
// nonzero level, else "0\n". A frame cycle passes the descriptor it loaded
// at its start, so that it drives one line low and that same line high.
void gpio_set_value(int gpiofd, int level);

}  // namespace orvane
