// SPDX-License-Identifier: MIT
#include "board.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <ftw.h>
#include <linux/ioctl.h>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "sysfs_gpio.h"

namespace board {

namespace {

const char* const kSpidevRecord =
    "P: /devices/platform/soc/spi0/spi_master/spi0/spi0.0/spidev/spidev0.0\n"
    "N: spidev0.0\n"
    "E: DEVNAME=/dev/spidev0.0\n"
    "E: SUBSYSTEM=spidev\n"
    "E: MAJOR=153\n"
    "E: MINOR=0\n"
    "A: dev=153:0\n";

const char* const kSecondSpidevRecord =
    "P: /devices/platform/soc/spi0/spi_master/spi0/spi0.1/spidev/spidev0.1\n"
    "N: spidev0.1\n"
    "E: DEVNAME=/dev/spidev0.1\n"
    "E: SUBSYSTEM=spidev\n"
    "E: MAJOR=153\n"
    "E: MINOR=1\n"
    "A: dev=153:1\n";

// The board's own writes to its files go round the sysfs rules, which are
// for the programs on the board.
void write_file(const std::string& path, const std::string& contents) {
    const int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, path.c_str(),
                                            O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    const bool whole = fd >= 0 && syscall(SYS_write, fd, contents.data(), contents.size()) ==
                                      static_cast<long>(contents.size());
    if (fd >= 0) syscall(SYS_close, fd);
    if (!whole) throw std::runtime_error("cannot write " + path);
}

// Loads the library that plays the sysfs rules into every program the
// board serves: by its path, or under emulation by its name, so that a
// program of another architecture (a host shell) finds its own build in
// the folders listed.
void load_sysfs_rules_in_children() {
    Dl_info info{};
    std::string file;
    if (dladdr(reinterpret_cast<void*>(&orvane_sim_sysfs_lines), &info) != 0 &&
        info.dli_fname != nullptr) {
        file = info.dli_fname;
    }
    const char* name = "liborvane-sim-sysfs.so";
    const char* preload = std::getenv("LD_PRELOAD");
    if (preload != nullptr && std::strstr(preload, name) != nullptr) return;
#ifdef ORVANE_SIM_HOST_SYSFS_DIR
    const std::string dir = file.substr(0, file.rfind('/')) + ":" + ORVANE_SIM_HOST_SYSFS_DIR;
    const char* path = std::getenv("LD_LIBRARY_PATH");
    const std::string paths = path != nullptr && *path != '\0' ? dir + ":" + path : dir;
    setenv("LD_LIBRARY_PATH", paths.c_str(), 1);
    const std::string rules = name;
#else
    const std::string rules = file.empty() ? std::string(name) : file;
#endif
    // First: umockdev's preload hands its writes straight to libc, so a
    // library after it would never see them.
    const std::string value =
        preload != nullptr && *preload != '\0' ? rules + ":" + preload : rules;
    setenv("LD_PRELOAD", value.c_str(), 1);
}

gboolean ioctl_trampoline(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    return static_cast<Board*>(self)->on_ioctl(client) ? TRUE : FALSE;
}

gboolean read_trampoline(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    return static_cast<Board*>(self)->on_read(client) ? TRUE : FALSE;
}

gboolean write_trampoline(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    return static_cast<Board*>(self)->on_write(client) ? TRUE : FALSE;
}

// umockdev's words for a client that went away while one of its requests
// was being answered (a program that exits while its capture thread reads):
// counted, not printed. Anything else umockdev says is printed as usual.
void log_trampoline(const gchar* domain, GLogLevelFlags level, const gchar* message,
                    gpointer self) {
    if (message != nullptr && (std::strstr(message, "Connection reset by peer") != nullptr ||
                               std::strstr(message, "Broken pipe") != nullptr ||
                               std::strstr(message, "with open stream") != nullptr)) {
        if (std::strstr(message, "with open stream") == nullptr) {
            static_cast<Board*>(self)->on_client_left();
        }
        return;
    }
    g_log_default_handler(domain, level, message, nullptr);
}

// A level write as the library makes it: "1\n" or "0\n"; -2 for anything else.
int level_of(const char* pair) {
    if (pair[1] != '\n') return -2;
    return pair[0] == '1' ? 1 : pair[0] == '0' ? 0 : -2;
}

}  // namespace

std::vector<std::uint8_t> le32(std::int32_t value) {
    const auto u = static_cast<std::uint32_t>(value);
    return {static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(u >> 8),
            static_cast<std::uint8_t>(u >> 16), static_cast<std::uint8_t>(u >> 24)};
}

Reply Reply::length(std::int32_t value) {
    return Reply{le32(value), 0};
}

Reply Reply::samples(const std::vector<std::int32_t>& values) {
    Reply reply;
    reply.bytes.reserve(values.size() * 4);
    for (std::int32_t v : values) {
        const auto b = le32(v);
        reply.bytes.insert(reply.bytes.end(), b.begin(), b.end());
    }
    return reply;
}

Reply Reply::raw(std::vector<std::uint8_t> bytes) {
    return Reply{std::move(bytes), 0};
}

Reply Reply::fail(int error) {
    return Reply{{}, error};
}

Board::Board() : Board(Config{}) {}

Board::Board(Config config) : config_(std::move(config)) {
    const char* preload = std::getenv("LD_PRELOAD");
    if (config_.require_preload &&
        (preload == nullptr || std::strstr(preload, "libumockdev-preload") == nullptr)) {
        throw std::runtime_error("not in a umockdev environment: run under umockdev-wrapper");
    }
    UMockdevTestbed* testbed = umockdev_testbed_new();
    testbed_ = testbed;
    load_sysfs_rules_in_children();
    gchar* root = umockdev_testbed_get_root_dir(testbed);
    root_ = root;
    g_free(root);
    add_nodes();
    if (config_.gpio_sysfs) make_gpio_files();
    if (config_.bufsiz_file) make_bufsiz_file();
    attach_peripheral();
    if (config_.node_mode >= 0) set_node_mode();
    // The testbed serves every other /dev path through a default ioctl
    // socket, and its preload keeps one of fifty slots for each descriptor so
    // served, failed opens included, never freed: alsa-lib's card scan (64
    // opens of missing /dev/snd and /dev/aloadC nodes, as PipeWire 1.4 runs
    // it) or JACK's shared-memory segments abort the client. The board
    // emulates one node, which has a socket of its own; every other /dev path
    // is the system's, as on a board.
    unlink((root_ + "/ioctl/_default").c_str());
}

void Board::add_nodes() {
    auto* testbed = static_cast<UMockdevTestbed*>(testbed_);
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(testbed, kSpidevRecord, &error) ||
        (config_.second_node &&
         !umockdev_testbed_add_from_string(testbed, kSecondSpidevRecord, &error))) {
        std::string what = error != nullptr ? error->message : "unknown";
        g_clear_error(&error);
        throw std::runtime_error("cannot add the spidev node: " + what);
    }
}

// /sys/class/gpio: export and unexport, the chips; each line's direction
// and value in its device folder, which export links in; a FIFO of every
// level written to each line the board follows.
void Board::make_gpio_files() {
    const std::string gpio = root_ + "/sys/class/gpio";
    const std::string lines_dir = root_ + orvane_sim_sysfs_lines();
    const std::string board_dir = root_ + orvane_sim_sysfs_board();
    g_mkdir_with_parents(gpio.c_str(), 0755);
    g_mkdir_with_parents(lines_dir.c_str(), 0755);
    g_mkdir_with_parents(board_dir.c_str(), 0755);
    write_file(gpio + "/export", "");
    write_file(gpio + "/unexport", "");
    for (const Config::Chip& chip : config_.gpio_chips) {
        const std::string dir = gpio + "/gpiochip" + std::to_string(chip.base);
        g_mkdir_with_parents(dir.c_str(), 0755);
        write_file(dir + "/base", std::to_string(chip.base) + "\n");
        write_file(dir + "/ngpio", std::to_string(chip.ngpio) + "\n");
        write_file(dir + "/label", chip.label + "\n");
    }
    std::vector<int> lines = config_.extra_lines;
    lines.push_back(config_.cs_gpio);
    for (int line : lines) {
        const std::string name = "gpio" + std::to_string(line);
        const std::string dir = lines_dir + name;
        g_mkdir_with_parents(dir.c_str(), 0755);
        write_file(dir + "/direction", "in\n");
        write_file(dir + "/value", "0\n");
        const std::string fifo = board_dir + name;
        if (mkfifo(fifo.c_str(), 0666) != 0 || chmod(fifo.c_str(), 0666) != 0) {
            throw std::runtime_error("cannot make the levels FIFO of line " + std::to_string(line));
        }
        // Open for the board's life, before the peripheral is attached: no
        // descriptor comes and goes on the worker thread.
        std::lock_guard<std::mutex> lock(mu_);
        Line& l = lines_[line];
        l.fd = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (l.fd < 0) throw std::runtime_error("cannot open the levels FIFO");
    }
    for (int line : config_.claimed_lines) {
        write_file(board_dir + "gpio" + std::to_string(line) + ".claimed", "");
    }
    for (int line : config_.exported_lines) {
        const std::string name = "gpio" + std::to_string(line);
        if (access((lines_dir + name).c_str(), F_OK) != 0) {
            g_mkdir_with_parents((lines_dir + name).c_str(), 0755);
            write_file(lines_dir + name + "/direction", "in\n");
            write_file(lines_dir + name + "/value", "0\n");
        }
        const std::string target = "../../devices/platform/orvane-sim/gpio/" + name;
        if (symlink(target.c_str(), (gpio + "/" + name).c_str()) != 0) {
            throw std::runtime_error("cannot export line " + std::to_string(line));
        }
    }
    if (config_.line_stays_input) {
        const std::string direction =
            lines_dir + "gpio" + std::to_string(config_.cs_gpio) + "/direction";
        unlink(direction.c_str());
        if (mkfifo(direction.c_str(), 0644) != 0) {
            throw std::runtime_error("cannot make the direction file");
        }
        direction_keeper_ = std::thread([this, direction] { keep_direction_in(direction); });
    }
}

void Board::make_bufsiz_file() {
    const std::string parameters = root_ + "/sys/module/spidev/parameters";
    g_mkdir_with_parents(parameters.c_str(), 0755);
    write_file(parameters + "/bufsiz", config_.bufsiz_text.empty()
                                           ? std::to_string(config_.spidev_bufsiz) + "\n"
                                           : config_.bufsiz_text);
}

// The peripheral behind the node: the board's handlers answer its
// requests, and umockdev's words for a client gone are counted.
void Board::attach_peripheral() {
    log_handler_ = g_log_set_handler(
        nullptr, static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL),
        log_trampoline, this);
    UMockdevIoctlBase* handler = umockdev_ioctl_base_new();
    handler_ = handler;
    g_signal_connect(handler, "handle-ioctl", G_CALLBACK(ioctl_trampoline), this);
    g_signal_connect(handler, "handle-read", G_CALLBACK(read_trampoline), this);
    g_signal_connect(handler, "handle-write", G_CALLBACK(write_trampoline), this);
    auto* testbed = static_cast<UMockdevTestbed*>(testbed_);
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(testbed, kDevice, handler, &error) ||
        (config_.second_node &&
         !umockdev_testbed_attach_ioctl(testbed, kSecondDevice, handler, &error))) {
        std::string what = error != nullptr ? error->message : "unknown";
        g_clear_error(&error);
        throw std::runtime_error("cannot attach the peripheral: " + what);
    }
}

// The node is a terminal the testbed links to: its mode is the node's, and
// the testbed is opened to every user, so that another user meets it.
void Board::set_node_mode() {
    char target[4096] = {};
    const std::string link = root_ + kDevice;
    if (readlink(link.c_str(), target, sizeof target - 1) <= 0 ||
        chmod(target, static_cast<mode_t>(config_.node_mode)) != 0 ||
        chmod(root_.c_str(), 0755) != 0) {
        throw std::runtime_error("cannot set the node's mode");
    }
}

Board::~Board() {
    quit_ = true;
    if (direction_keeper_.joinable()) direction_keeper_.join();
    auto* testbed = static_cast<UMockdevTestbed*>(testbed_);
    umockdev_testbed_detach_ioctl(testbed, kDevice, nullptr);
    if (config_.second_node) umockdev_testbed_detach_ioctl(testbed, kSecondDevice, nullptr);
    g_object_unref(handler_);
    g_object_unref(testbed);
    g_log_remove_handler(nullptr, log_handler_);
    for (auto& [line, l] : lines_) {
        if (l.fd >= 0) close(l.fd);
    }
}

// A direction file that takes every write and always reads "in" first: a
// FIFO the board holds open at both ends and keeps topped up with "in\n", so
// that a reader is answered at once; what a writer puts in ("out") comes
// after it, never first.
void Board::keep_direction_in(const std::string& path) {
    const int fd = static_cast<int>(
        syscall(SYS_openat, AT_FDCWD, path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (fd < 0) return;
    while (!quit_.load()) {
        int queued = 0;
        if (syscall(SYS_ioctl, fd, FIONREAD, &queued) == 0 && queued < 3) {
            syscall(SYS_write, fd, "in\n", 3);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    syscall(SYS_close, fd);
}

void Board::on_client_left() {
    std::lock_guard<std::mutex> lock(mu_);
    ++totals_.left_mid_transfer;
}

void Board::refuse(unsigned long request, int error) {
    std::lock_guard<std::mutex> lock(mu_);
    refused_.emplace_back(request, error);
}

void Board::queue(Reply reply) {
    std::lock_guard<std::mutex> lock(mu_);
    ++queued_replies_;
    script_.push_back(std::move(reply));
}

void Board::queue_frame(const std::vector<std::int32_t>& samples) {
    std::lock_guard<std::mutex> lock(mu_);
    ++queued_replies_;
    script_.push_back(Reply::length(static_cast<std::int32_t>(samples.size() * 4)));
    script_.push_back(Reply::samples(samples));
}

void Board::set_responder(Responder responder) {
    std::lock_guard<std::mutex> lock(mu_);
    responder_ = std::move(responder);
}

void Board::stop_serving() {
    std::unique_lock<std::mutex> lock(mu_);
    serving_ = false;
    changed_.wait(lock, [this] { return with_responder_ == 0; });
}

std::size_t Board::queued() const {
    std::lock_guard<std::mutex> lock(mu_);
    return script_.size();
}

BusSettings Board::bus() const {
    std::lock_guard<std::mutex> lock(mu_);
    return bus_;
}

std::vector<unsigned long> Board::ioctls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return ioctls_;
}

std::vector<Transfer> Board::transfers() const {
    std::lock_guard<std::mutex> lock(mu_);
    return log_;
}

std::size_t Board::transfer_count() const {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<std::size_t>(totals_.transfers);
}

Totals Board::totals() const {
    std::lock_guard<std::mutex> lock(mu_);
    return totals_;
}

std::string Board::gpio_file(const std::string& relative) const {
    std::ifstream in(root_ + "/sys/class/gpio/" + relative, std::ios::binary);
    std::ostringstream contents;
    contents << in.rdbuf();
    return contents.str();
}

std::string Board::line_file(int line, const std::string& name) const {
    return root_ + orvane_sim_sysfs_lines() + "gpio" + std::to_string(line) + "/" + name;
}

bool Board::exported(int line) const {
    const std::string link = root_ + "/sys/class/gpio/gpio" + std::to_string(line);
    struct stat st {};
    return lstat(link.c_str(), &st) == 0;
}

std::vector<int> Board::cs_levels() const {
    return levels(config_.cs_gpio);
}

std::vector<int> Board::levels(int line) const {
    std::lock_guard<std::mutex> lock(mu_);
    take_level_writes();
    const auto l = lines_.find(line);
    return l == lines_.end() ? std::vector<int>{} : l->second.history;
}

bool Board::wait_until(const std::function<bool(const std::vector<Transfer>&)>& done,
                       std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return done(log_); });
}

bool Board::wait_transfers(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, timeout,
                             [&] { return static_cast<std::size_t>(totals_.transfers) >= count; });
}

bool Board::wait_script_done(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mu_);
    const long seen = idle_reads_;
    return changed_.wait_for(lock, timeout, [&] { return idle_reads_ > seen; });
}

std::chrono::nanoseconds Board::transfer_time(std::size_t bytes) const {
    if (!config_.bus_time) return std::chrono::nanoseconds{0};
    const long long hz = bus_.max_speed_hz > 0 ? bus_.max_speed_hz : kDefaultSpeedHz;
    return std::chrono::nanoseconds{static_cast<long long>(bytes) * 8 * 1000000000LL / hz};
}

// Takes the levels written to the board's lines since the board last
// looked, in the order they were written. Called under the lock.
void Board::take_level_writes() const {
    for (auto& [line, l] : lines_) {
        char buf[4096];
        for (;;) {
            const ssize_t got = read(l.fd, buf, sizeof buf);
            if (got <= 0) break;  // EAGAIN: nothing more was written
            l.partial.append(buf, static_cast<std::size_t>(got));
        }
        std::size_t i = 0;
        for (; i + 1 < l.partial.size(); i += 2) l.history.push_back(level_of(&l.partial[i]));
        l.partial.erase(0, i);
    }
}

int Board::read_cs(std::size_t* writes) const {
    take_level_writes();
    const auto l = lines_.find(config_.cs_gpio);
    if (l == lines_.end()) {
        *writes = 0;
        return -1;  // no sysfs GPIO
    }
    *writes = l->second.history.size();
    return l->second.history.empty() ? -1 : l->second.history.back();
}

bool Board::on_ioctl(void* opaque) {
    auto* client = static_cast<UMockdevIoctlClient*>(opaque);
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    const std::size_t size = _IOC_SIZE(request);
    int refusal = 0;
    {
        std::lock_guard<std::mutex> lock(mu_);
        ioctls_.push_back(request);
        for (const auto& [req, err] : refused_) {
            if (req == request) refusal = err;
        }
    }
    const bool message = _IOC_TYPE(request) == SPI_IOC_MAGIC && _IOC_NR(request) == 0 &&
                         _IOC_DIR(request) == _IOC_WRITE;
    const bool reads = request == SPI_IOC_RD_MODE || request == SPI_IOC_RD_BITS_PER_WORD ||
                       request == SPI_IOC_RD_MAX_SPEED_HZ || request == SPI_IOC_RD_LSB_FIRST ||
                       request == SPI_IOC_RD_MODE32;
    const bool known = reads || message || request == SPI_IOC_WR_MODE ||
                       request == SPI_IOC_WR_BITS_PER_WORD || request == SPI_IOC_WR_MAX_SPEED_HZ ||
                       request == SPI_IOC_WR_LSB_FIRST || request == SPI_IOC_WR_MODE32;
    if (!known) {
        umockdev_ioctl_client_complete(client, -1, ENOTTY);
        return true;
    }
    if (refusal != 0) {
        umockdev_ioctl_client_complete(client, -1, refusal);
        return true;
    }
    if (message) {
        on_message(client, size);
        return true;
    }
    GError* error = nullptr;
    UMockdevIoctlData* data =
        umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, size, &error);
    if (data == nullptr) {
        g_clear_error(&error);
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return true;
    }
    if (reads) {
        // What the driver holds: its defaults (mode 0, 8 bits) until set.
        std::lock_guard<std::mutex> lock(mu_);
        const auto mode = static_cast<std::uint32_t>(std::max(0, bus_.mode));
        if (request == SPI_IOC_RD_MODE) data->data[0] = static_cast<guint8>(mode);
        if (request == SPI_IOC_RD_MODE32) std::memcpy(data->data, &mode, sizeof mode);
        if (request == SPI_IOC_RD_LSB_FIRST) data->data[0] = (mode & SPI_LSB_FIRST) ? 1 : 0;
        if (request == SPI_IOC_RD_BITS_PER_WORD) {
            data->data[0] = static_cast<guint8>(bus_.bits_per_word > 0 ? bus_.bits_per_word : 8);
        }
        if (request == SPI_IOC_RD_MAX_SPEED_HZ) {
            const auto speed = static_cast<std::uint32_t>(bus_.max_speed_hz > 0 ? bus_.max_speed_hz
                                                                                : kDefaultSpeedHz);
            std::memcpy(data->data, &speed, sizeof speed);
        }
    } else {
        std::lock_guard<std::mutex> lock(mu_);
        // The controller sends MSB first only, as most do: spi_setup()
        // refuses LSB first with EINVAL, and so does the driver here.
        std::uint32_t mode32 = 0;
        if (request == SPI_IOC_WR_MODE32) std::memcpy(&mode32, data->data, sizeof mode32);
        const bool lsb = (request == SPI_IOC_WR_LSB_FIRST && data->data[0] != 0) ||
                         (request == SPI_IOC_WR_MODE && (data->data[0] & SPI_LSB_FIRST)) ||
                         (request == SPI_IOC_WR_MODE32 && (mode32 & SPI_LSB_FIRST));
        if (lsb) {
            g_object_unref(data);
            umockdev_ioctl_client_complete(client, -1, EINVAL);
            return true;
        }
        if (request == SPI_IOC_WR_MODE32) bus_.mode = static_cast<int>(mode32 & 0xff);
        if (request == SPI_IOC_WR_MODE) bus_.mode = data->data[0];
        if (request == SPI_IOC_WR_BITS_PER_WORD) bus_.bits_per_word = data->data[0];
        if (request == SPI_IOC_WR_MAX_SPEED_HZ) {
            std::uint32_t speed = 0;
            std::memcpy(&speed, data->data, sizeof speed);
            bus_.max_speed_hz = static_cast<long>(speed);
        }
        changed_.notify_all();
    }
    g_object_unref(data);
    umockdev_ioctl_client_complete(client, 0, 0);
    return true;
}

// A write to the node clocks bytes out to a peripheral that only answers:
// they are counted, as a program that writes its text to a descriptor it
// took for the node's would send it, and taken.
bool Board::on_write(void* opaque) {
    auto* client = static_cast<UMockdevIoctlClient*>(opaque);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    {
        std::lock_guard<std::mutex> lock(mu_);
        totals_.bytes_written += static_cast<long>(arg->data_len);
    }
    umockdev_ioctl_client_complete(client, static_cast<glong>(arg->data_len), 0);
    return true;
}

// Under the lock: what answers a read of `requested` bytes: the driver's
// refusal of a read over its limit, the rest of the last reply, the
// script's next, the responder or zeros.
Board::Answer Board::take_answer(std::size_t requested, Transfer* transfer) {
    Answer a;
    transfer->cs_level = read_cs(&transfer->cs_writes);
    if (rest_cs_writes_ != transfer->cs_writes) rest_ = Reply{};  // the line went high
    a.idle = script_.empty() && rest_.bytes.empty();
    a.queued_before = queued_replies_;
    if (config_.spidev_bufsiz > 0 && requested > static_cast<std::size_t>(config_.spidev_bufsiz)) {
        // The driver refuses before anything reaches the bus.
        a.too_long = true;
        a.reply = Reply::fail(EMSGSIZE);
    } else if (!rest_.bytes.empty()) {
        a.reply = std::move(rest_);
        rest_ = Reply{};
    } else if (!script_.empty()) {
        a.reply = std::move(script_.front());
        script_.pop_front();
    } else if (responder_ && serving_) {
        a.responder = responder_;
        ++with_responder_;
    } else {
        a.reply.bytes.assign(requested, 0);
    }
    a.duration = transfer_time(requested);
    return a;
}

// Under the lock, once the read was answered: what it left of its reply,
// and the totals and the log.
void Board::account(const Answer& a, const Transfer& transfer, std::size_t served) {
    if (served < a.reply.bytes.size()) {
        rest_.bytes.assign(a.reply.bytes.begin() + static_cast<std::ptrdiff_t>(served),
                           a.reply.bytes.end());
        rest_cs_writes_ = transfer.cs_writes;
    }
    ++totals_.transfers;
    // A read that began idle before more was queued says nothing of what
    // was queued meanwhile.
    if (a.idle && a.queued_before == queued_replies_) ++idle_reads_;
    if (a.too_long) ++totals_.refused_too_long;
    totals_.bus_time += a.duration;
    // Logged before the reader continues, so that whatever the reader does
    // next can already see this transfer.
    if (config_.log_transfers) log_.push_back(transfer);
}

// One read of `requested` bytes into `into`, as the driver makes it: the
// peripheral's answer, the bus time, the record. The bytes served, or -1
// with the errno in `*error`.
long Board::serve(std::uint8_t* into, std::size_t requested, int* error) {
    Transfer transfer;
    transfer.requested = requested;
    transfer.at = Clock::now();
    Answer a;
    {
        std::lock_guard<std::mutex> lock(mu_);
        a = take_answer(requested, &transfer);
    }
    if (a.responder) {
        a.reply = a.responder(Request{requested, transfer.cs_level, transfer.cs_writes});
        std::lock_guard<std::mutex> lock(mu_);
        --with_responder_;
        changed_.notify_all();
    }
    if (a.reply.error != 0) a.duration = std::chrono::nanoseconds{0};  // nothing went over the bus

    std::size_t served = 0;
    if (a.reply.error != 0) {
        transfer.result = -1;
        transfer.error = a.reply.error;
    } else {
        served = std::min(requested, a.reply.bytes.size());
        if (served > 0) std::memcpy(into, a.reply.bytes.data(), served);
        transfer.result = static_cast<long>(served);
    }
    // The clock runs for every byte of the read, whatever the peripheral
    // had to say; the reader waits for it.
    if (a.duration.count() > 0) std::this_thread::sleep_until(transfer.at + a.duration);
    transfer.done = Clock::now();
    {
        std::lock_guard<std::mutex> lock(mu_);
        account(a, transfer, served);
        // Under the lock and before the reader goes on: once the reader has
        // its answer, the board may be gone.
        changed_.notify_all();
    }
    *error = a.reply.error;
    return a.reply.error != 0 ? -1 : static_cast<long>(served);
}

bool Board::on_read(void* opaque) {
    auto* client = static_cast<UMockdevIoctlClient*>(opaque);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    int error = 0;
    const long served = serve(arg->data, static_cast<std::size_t>(arg->data_len), &error);
    umockdev_ioctl_client_complete(client, served, error);
    return true;
}

// SPI_IOC_MESSAGE(N): N transfers in one message, as spidev takes them: the
// lengths together within bufsiz (EMSGSIZE beyond), each transfer's rx
// buffer filled by the peripheral and a transfer with tx only clocked out;
// the result is the bytes of all of them.
void Board::on_message(void* opaque, std::size_t size) {
    auto* client = static_cast<UMockdevIoctlClient*>(opaque);
    GError* error = nullptr;
    UMockdevIoctlData* data =
        umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, size, &error);
    if (data == nullptr || size % sizeof(spi_ioc_transfer) != 0) {
        g_clear_error(&error);
        if (data != nullptr) g_object_unref(data);
        umockdev_ioctl_client_complete(client, -1, EINVAL);
        return;
    }
    const std::size_t n = size / sizeof(spi_ioc_transfer);
    std::vector<spi_ioc_transfer> transfers(n);
    std::memcpy(transfers.data(), data->data, size);
    unsigned long long total = 0;
    for (const spi_ioc_transfer& t : transfers) total += t.len;
    if (config_.spidev_bufsiz > 0 &&
        total > static_cast<unsigned long long>(config_.spidev_bufsiz)) {
        g_object_unref(data);
        umockdev_ioctl_client_complete(client, -1, EMSGSIZE);
        return;
    }
    long result = 0;
    int err = 0;
    for (std::size_t k = 0; k < n && err == 0; ++k) {
        const spi_ioc_transfer& t = transfers[k];
        if (t.len == 0) continue;
        if (t.rx_buf != 0 && config_.loopback) {
            UMockdevIoctlData* rx = umockdev_ioctl_data_resolve(
                data, k * sizeof(spi_ioc_transfer) + offsetof(spi_ioc_transfer, rx_buf), t.len,
                &error);
            UMockdevIoctlData* tx =
                rx == nullptr || t.tx_buf == 0
                    ? nullptr
                    : umockdev_ioctl_data_resolve(
                          data, k * sizeof(spi_ioc_transfer) + offsetof(spi_ioc_transfer, tx_buf),
                          t.len, &error);
            if (rx == nullptr || (t.tx_buf != 0 && tx == nullptr)) {
                g_clear_error(&error);
                if (rx != nullptr) g_object_unref(rx);
                err = EFAULT;
                break;
            }
            // What MOSI clocks out, MISO reads; no tx buffer clocks zeros.
            // (The message's data keeps the buffers until the answer is
            // sent; these references are ours.)
            if (tx != nullptr) {
                std::memcpy(rx->data, tx->data, t.len);
                g_object_unref(tx);
            } else {
                std::memset(rx->data, 0, t.len);
            }
            g_object_unref(rx);
            std::lock_guard<std::mutex> lock(mu_);
            ++totals_.transfers;
            result += static_cast<long>(t.len);
        } else if (t.rx_buf != 0) {
            UMockdevIoctlData* rx = umockdev_ioctl_data_resolve(
                data, k * sizeof(spi_ioc_transfer) + offsetof(spi_ioc_transfer, rx_buf), t.len,
                &error);
            if (rx == nullptr) {
                g_clear_error(&error);
                err = EFAULT;
                break;
            }
            const long got = serve(rx->data, t.len, &err);
            g_object_unref(rx);
            if (got > 0) result += got;
        } else {
            std::lock_guard<std::mutex> lock(mu_);
            totals_.bytes_written += static_cast<long>(t.len);
            result += static_cast<long>(t.len);
        }
    }
    g_object_unref(data);
    umockdev_ioctl_client_complete(client, err != 0 ? -1 : result, err);
}

namespace {
Board* the_process_board = nullptr;

int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
    return remove(path);
}
}  // namespace

Board& process_board(Board::Config config) {
    if (the_process_board == nullptr) the_process_board = new Board(std::move(config));
    return *the_process_board;
}

void finish_process(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    if (the_process_board != nullptr) {
        nftw(the_process_board->root().c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    }
    _exit(status);
}

}  // namespace board
