// A simulated board: a umockdev testbed holding the spidev node and the sysfs
// GPIO files, and a peripheral behind the node that answers the library's
// ioctls and reads from a script, logging every transfer together with the
// chip-select level at that moment.
//
// Create the Board before any other thread of the process starts, in a
// process that runs under umockdev-wrapper (the preload must be loaded).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace board {

using Clock = std::chrono::steady_clock;

// One answer of the peripheral to one read.
struct Reply {
    std::vector<std::uint8_t> bytes;  // served up to the size asked for; fewer is a short read
    int error = 0;                    // nonzero: the read fails with this errno

    static Reply length(std::int32_t value);
    static Reply samples(const std::vector<std::int32_t>& values);
    static Reply raw(std::vector<std::uint8_t> bytes);
    static Reply fail(int error);
};

// One read of the spidev node, as the peripheral saw it.
struct Transfer {
    std::size_t requested = 0;
    long result = 0;            // bytes served, or -1
    int error = 0;              // errno of a failed read
    int cs_level = -1;          // 0 or 1: the last level written; -1: none yet
    std::size_t cs_writes = 0;  // level writes to the value file so far
    Clock::time_point at;
};

// What the library asked of the bus; -1 for a setting never made.
struct BusSettings {
    int mode = -1;
    int bits_per_word = -1;
    long max_speed_hz = -1;
};

class Board {
  public:
    static constexpr const char* kDevice = "/dev/spidev0.0";

    struct Config {
        int cs_gpio = 25;              // the line whose value file frames transfers
        std::vector<int> extra_lines;  // further lines to create in sysfs
        // The preload must be loaded in this process when the process itself
        // opens the node; a board that serves other processes only (their
        // environment carries the preload) needs not.
        bool require_preload = true;
    };

    // Answers a read when the script is empty. The default serves zeros,
    // which the library reads as a length of 0: nothing to send.
    using Responder = std::function<Reply(std::size_t requested, int cs_level)>;

    Board();
    explicit Board(Config config);
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    const std::string& root() const { return root_; }
    int cs_gpio() const { return config_.cs_gpio; }

    // Refuse an ioctl request (e.g. SPI_IOC_WR_MODE) with this errno.
    void refuse(unsigned long request, int error);

    // The script: one reply per read, in order.
    void queue(Reply reply);
    void queue_frame(const std::vector<std::int32_t>& samples);  // length word + payload
    void set_responder(Responder responder);
    std::size_t queued() const;

    BusSettings bus() const;
    std::vector<unsigned long> ioctls() const;  // every request, in order
    std::vector<Transfer> transfers() const;
    std::size_t transfer_count() const;

    // Contents of a file below the testbed's /sys/class/gpio.
    std::string gpio_file(const std::string& relative) const;
    // Levels written to the chip-select line, in order ("0\n" -> 0, "1\n" -> 1).
    std::vector<int> cs_levels() const;

    // Waits until `done(transfers)` holds, re-checked after every transfer;
    // false when the deadline passes first. `done` runs under the board's
    // lock: it must not call the board.
    bool wait_until(const std::function<bool(const std::vector<Transfer>&)>& done,
                    std::chrono::milliseconds timeout) const;
    bool wait_transfers(std::size_t count, std::chrono::milliseconds timeout) const;

    // Handlers, called on the testbed's worker thread.
    bool on_ioctl(void* client);
    bool on_read(void* client);

  private:
    int read_cs(std::size_t* writes) const;
    std::string cs_value_file() const;  // below /sys/class/gpio

    Config config_;
    std::string root_;
    void* testbed_ = nullptr;
    void* handler_ = nullptr;
    int cs_fd_ = -1;  // the chip-select value file, read under the lock

    mutable std::mutex mu_;
    mutable std::condition_variable changed_;
    std::deque<Reply> script_;
    Responder responder_;
    std::vector<std::pair<unsigned long, int>> refused_;
    BusSettings bus_;
    std::vector<unsigned long> ioctls_;
    std::vector<Transfer> log_;
};

// A board that lives as long as the process: capture threads may use it up
// to the very end. finish_process() removes its testbed and ends the process
// without running destructors under a capture thread that is still going.
Board& process_board(Board::Config config = {});
[[noreturn]] void finish_process(int status);

// A condition that other threads change (a callback, say) and a test waits
// for with a deadline.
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

std::vector<std::uint8_t> le32(std::int32_t value);

}  // namespace board
