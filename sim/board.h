// SPDX-License-Identifier: MIT
// A simulated board: a umockdev testbed holding the spidev node and the sysfs
// GPIO files, and a peripheral behind the node that answers the library's
// ioctls and reads from a script, logging every transfer together with the
// chip-select level at that moment.
//
// It is as strict as the kernel's spidev driver: a read longer than the
// driver's bufsiz parameter (served in /sys/module/spidev/parameters/bufsiz,
// 4096 bytes by default) fails with EMSGSIZE, and every transfer takes the
// time its bytes take on the bus at the clock the host set.
//
// Create the Board before any other thread of the process starts, in a
// process that runs under umockdev-wrapper (the preload must be loaded).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace board {

using Clock = std::chrono::steady_clock;

// One answer of the peripheral. A read takes up to the size it asks for;
// fewer bytes make a short read. What a read leaves of a reply is served to
// the next reads of the same chip-select low phase (a frame read in pieces)
// and dropped when the line goes high.
struct Reply {
    std::vector<std::uint8_t> bytes;
    int error = 0;  // nonzero: the read fails with this errno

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
    Clock::time_point at;       // the read arrived
    Clock::time_point done;     // the read was answered, bus time included
};

// A read as the peripheral sees it.
struct Request {
    std::size_t requested = 0;
    int cs_level = -1;
    std::size_t cs_writes = 0;  // changes with every level written: a new phase
};

// Totals over the board's life, kept also when the log is not.
struct Totals {
    long transfers = 0;
    long refused_too_long = 0;   // reads over the driver's limit (EMSGSIZE)
    long left_mid_transfer = 0;  // a program ended while its read was being served
    long bytes_written = 0;      // written to the node: the peripheral takes none
    std::chrono::nanoseconds bus_time{0};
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

    // A second node on the same bus, served by the same peripheral, where
    // Config::second_node asks for it.
    static constexpr const char* kSecondDevice = "/dev/spidev0.1";

    struct Config {
        int cs_gpio = 25;              // the line whose value file frames transfers
        bool second_node = false;      // kSecondDevice too
        std::vector<int> extra_lines;  // further lines the board follows
        // Lines exported before the program came (a script, an earlier run),
        // and lines someone else holds (a driver, a program through the
        // character device): sysfs refuses to export them.
        std::vector<int> exported_lines;
        std::vector<int> claimed_lines;
        // The preload must be loaded in this process when the process itself
        // opens the node; a board that serves other processes only (their
        // environment carries the preload) needs not.
        bool require_preload = true;
        // spidev's bufsiz: reads longer than this fail with EMSGSIZE; 0: no limit.
        long spidev_bufsiz = 4096;
        // Whether /sys/module/spidev/parameters/bufsiz exists, and what it
        // holds (empty: the limit above, in decimal, as the kernel writes it).
        bool bufsiz_file = true;
        std::string bufsiz_text;
        // Each transfer takes bytes x 8 / clock of wall time, at the clock
        // the host set (3 MHz until it sets one).
        bool bus_time = true;
        // Keep every transfer for transfers(); off, only the totals are kept.
        bool log_transfers = true;
        // MOSI wired to MISO, no peripheral: a full-duplex message reads
        // back what it sent.
        bool loopback = false;

        // The GPIO chips sysfs lists (gpiochipBASE: base, ngpio, label), as
        // the board's kernel numbers its lines; recent kernels start the
        // first chip at 512.
        struct Chip {
            int base;
            int ngpio;
            std::string label;
        };
        std::vector<Chip> gpio_chips{{0, 64, "orvane-sim"}};
        // Whether /sys/class/gpio exists at all (CONFIG_GPIO_SYSFS).
        bool gpio_sysfs = true;
        // The chip-select line takes "out" and stays an input: its
        // direction file reads back "in", as a pin a driver holds does.
        bool line_stays_input = false;
        // The node's permission bits (e.g. 0600: only root may open it), and
        // the testbed open to every user, so that another user meets them;
        // -1: as the testbed makes it, for everyone.
        int node_mode = -1;

        static Config with_line(int line) {
            Config c;
            c.cs_gpio = line;
            return c;
        }
    };

    static constexpr long kDefaultSpeedHz = 3000000;

    // Answers a read when the script is empty. The default serves zeros,
    // which the library reads as a length of 0: nothing to send.
    using Responder = std::function<Reply(const Request& request)>;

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
    // Ends the responder's part: a read that comes later gets zeros, and the
    // call returns once no read is with the responder. A program that ended
    // in the middle of a read leaves that read to be served after it; once
    // this returns, what the responder uses may go.
    void stop_serving();
    std::size_t queued() const;

    BusSettings bus() const;
    std::vector<unsigned long> ioctls() const;  // every request, in order
    std::vector<Transfer> transfers() const;
    std::size_t transfer_count() const;
    Totals totals() const;

    // Contents of a file below the testbed's /sys/class/gpio, as a program
    // of the board reads it.
    std::string gpio_file(const std::string& relative) const;
    // The path of a line's own file (direction, value) in the testbed,
    // whether the line is exported or not: what the export link leads to.
    std::string line_file(int line, const std::string& name) const;
    // Whether `line` is exported: /sys/class/gpio/gpioN exists.
    bool exported(int line) const;
    // Levels written to the chip-select line, or to another line the board
    // follows, in order (1 high, 0 low).
    std::vector<int> cs_levels() const;
    std::vector<int> levels(int line) const;

    // Waits until `done(transfers)` holds, re-checked after every transfer;
    // false when the deadline passes first. `done` runs under the board's
    // lock: it must not call the board.
    bool wait_until(const std::function<bool(const std::vector<Transfer>&)>& done,
                    std::chrono::milliseconds timeout) const;
    bool wait_transfers(std::size_t count, std::chrono::milliseconds timeout) const;
    // Waits until the script has been served to its end and a read that
    // began after that has been answered: whatever the reader did with the
    // script's last reply (a cycle's processing and callback) is done.
    bool wait_script_done(std::chrono::milliseconds timeout) const;

    // Handlers, called on the testbed's worker thread.
    bool on_ioctl(void* client);
    bool on_read(void* client);
    bool on_write(void* client);
    void on_client_left();

  private:
    // The parts of the board, made in this order by the constructor.
    void add_nodes();
    void make_gpio_files();
    void make_bufsiz_file();
    long serve(std::uint8_t* into, std::size_t requested, int* error);
    void on_message(void* client, std::size_t size);
    void attach_peripheral();
    void set_node_mode();
    // How a read is answered (Board::on_read).
    struct Answer {
        Reply reply;
        Responder responder;  // set: the responder answers
        bool too_long = false;
        bool idle = false;
        unsigned long queued_before = 0;
        std::chrono::nanoseconds duration{0};
    };
    Answer take_answer(std::size_t requested, Transfer* transfer);
    void account(const Answer& a, const Transfer& transfer, std::size_t served);
    int read_cs(std::size_t* writes) const;
    void take_level_writes() const;
    void keep_direction_in(const std::string& path);
    std::chrono::nanoseconds transfer_time(std::size_t bytes) const;  // under the lock

    Config config_;
    std::string root_;
    void* testbed_ = nullptr;
    void* handler_ = nullptr;
    unsigned log_handler_ = 0;
    // Each line the board follows: the FIFO of its levels, read under the
    // lock, and every level written to it, in order.
    struct Line {
        int fd = -1;
        std::vector<int> history;
        std::string partial;  // a write's first byte, when it came alone
    };
    mutable std::map<int, Line> lines_;
    std::atomic<bool> quit_{false};
    std::thread direction_keeper_;  // plays a line that stays an input

    mutable std::mutex mu_;
    mutable std::condition_variable changed_;
    std::deque<Reply> script_;
    Reply rest_;                      // what the last read left of its reply
    std::size_t rest_cs_writes_ = 0;  // the low phase that reply belongs to
    Responder responder_;
    bool serving_ = true;
    int with_responder_ = 0;  // reads being answered by the responder
    std::vector<std::pair<unsigned long, int>> refused_;
    BusSettings bus_;
    std::vector<unsigned long> ioctls_;
    std::vector<Transfer> log_;
    Totals totals_;
    long idle_reads_ = 0;               // reads that began with nothing scripted left, and
                                        // ended with nothing queued since
    unsigned long queued_replies_ = 0;  // queue() and queue_frame() calls
};

// A board that lives as long as the process: capture threads may use it up
// to the very end. finish_process() removes its testbed and ends the process
// without running destructors under a capture thread that is still going.
Board& process_board(Board::Config config = {});
[[noreturn]] void finish_process(int status);

std::vector<std::uint8_t> le32(std::int32_t value);

}  // namespace board
