// SPDX-License-Identifier: MIT
// The one module state of the process, shared by device setup, diagnostics
// and the capture thread.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "orvane.h"

namespace orvane {

// What a frame cycle drives: the spidev node and the chip-select line's
// value file, handed over together so that a cycle never pairs the device
// of one orvane_init with the line of another. -1: none.
// Aligned to its size, so that std::atomic<Device> is one lock-free 8-byte
// word with every compiler (clang calls libatomic for a less aligned one).
struct alignas(8) Device {
    int fd;
    int gpiofd;
};
static_assert(sizeof(Device) == 8, "one machine word");
constexpr Device kNoDevice{-1, -1};
inline bool operator==(Device a, Device b) {
    return a.fd == b.fd && a.gpiofd == b.gpiofd;
}

// Read by the capture thread at every poll while orvane_init may replace
// them: lock-free atomics, so that a call during capture is well defined.
extern std::atomic<orvane_voice_callback> m_callback;
extern std::atomic<Device> m_device;
// The device the capture thread is using in its current cycle (kNoDevice
// between cycles); orvane_init closes a replaced device only when it is not
// this one, and otherwise leaves it in m_retired (with the descriptor that
// held its node's lock, or -1) for the capture thread to close at the end
// of that cycle.
extern std::atomic<Device> m_in_use;
extern std::atomic<Device> m_retired;
extern std::atomic<int> m_retired_lock;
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

// Closes both descriptors of a device, where they are open.
void close_device(Device d);
// Closes what orvane_init left for the capture thread to close.
void close_retired();

// The exclusive lock on the bound node, held from a successful orvane_init
// on: released by orvane_stop_capture and taken again by
// orvane_start_capture; taking it gives 0, or EBUSY when another process
// holds it.
void release_device_lock();
int take_device_lock();

// In a child forked from this process: the module is the parent's, and
// the child starts with none of it. Its copies of the parent's descriptors
// are closed (the parent's own stay open, and the lock with them), nothing
// is inited or started, and the parent's node and line stay the parent's:
// the child's orvane_init refuses both. Run by fork() itself, in the child,
// before fork returns there.
void forget_device_in_child();
void forget_capture_in_child();
// Registers the two above with fork(), once.
void watch_forks();

}  // namespace orvane
