// SPDX-License-Identifier: MIT
// Opening and configuring the SPI device; the chip-select line in sysfs.
#include <fcntl.h>
#include <limits.h>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "module_state.h"

namespace orvane {

namespace {

constexpr std::uint8_t kSpiMode = SPI_MODE_3;
constexpr std::uint8_t kBitsPerWord = 8;
constexpr std::uint32_t kMaxSpeedHz = 3000000;

int fail(int code, int sys_error) {
    m_sys_error.store(sys_error, std::memory_order_relaxed);
    m_last_error.store(code, std::memory_order_relaxed);
    return code;
}

// Closes a descriptor whose configuration failed; the request's errno is
// recorded, not whatever close() might leave behind.
int fail_configuration(int fd, int code) {
    const int err = errno;
    close(fd);
    m_fd.store(-1, std::memory_order_release);
    return fail(code, err);
}

// spidev refuses (EMSGSIZE) any transfer longer than its bufsiz module
// parameter: 4096 bytes unless the kernel was told otherwise. The file holds
// a decimal byte count; anything else, or no file, gives 0 (unknown).
constexpr const char* kSpidevBufsiz = "/sys/module/spidev/parameters/bufsiz";

int read_spidev_bufsiz() {
    const int fd = open(kSpidevBufsiz, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[32];
    const ssize_t got = read(fd, text, sizeof text);
    close(fd);
    if (got <= 0) return 0;
    long value = 0;
    ssize_t i = 0;
    for (; i < got && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > INT_MAX) return INT_MAX;  // no limit that a frame could reach
    }
    if (i == 0) return 0;
    if (i < got && !(text[i] == '\n' && i + 1 == got)) return 0;
    return static_cast<int>(value);
}

// 0 when the line's direction file reads "out"; otherwise the errno of the
// failed open or read, or EIO for any other text.
int line_is_output(int cs_gpio) {
    char path[64];
    std::snprintf(path, sizeof path, "/sys/class/gpio/gpio%d/direction", cs_gpio);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    char text[8];
    const ssize_t got = read(fd, text, sizeof text);
    const int err = errno;
    close(fd);
    if (got < 0) return err;
    const bool out =
        (got == 3 || (got == 4 && text[3] == '\n')) && std::memcmp(text, "out", 3) == 0;
    return out ? 0 : EIO;
}

}  // namespace

void gpio_set_value(int gpiofd, int level) {
    const char* text = level != 0 ? "1\n" : "0\n";
    // The line's state is checked by the transfer that follows, not here.
    [[maybe_unused]] ssize_t written = write(gpiofd, text, 2);
}

}  // namespace orvane

extern "C" ORVANE_API int orvane_init(const char* device, int cs_gpio,
                                      orvane_voice_callback callback) {
    using namespace orvane;
    m_callback.store(callback, std::memory_order_release);
    m_cs_gpio_id.store(cs_gpio, std::memory_order_relaxed);

    // A new descriptor is published only once it is configured, so that the
    // capture thread never reads from one that is about to be closed.
    const int fd = open(device, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        m_fd.store(fd, std::memory_order_release);
        return fail(ORVANE_ERR_SPI_OPEN, errno);
    }
    std::uint8_t mode = kSpiMode;
    if (ioctl(fd, SPI_IOC_WR_MODE, &mode) != 0) {
        return fail_configuration(fd, ORVANE_ERR_SET_MODE);
    }
    std::uint8_t bits = kBitsPerWord;
    if (ioctl(fd, SPI_IOC_WR_BITS_PER_WORD, &bits) != 0) {
        return fail_configuration(fd, ORVANE_ERR_SET_NBITS);
    }
    std::uint32_t speed = kMaxSpeedHz;
    if (ioctl(fd, SPI_IOC_WR_MAX_SPEED_HZ, &speed) != 0) {
        return fail_configuration(fd, ORVANE_ERR_SET_SPEED);
    }
    m_spi_bufsiz.store(read_spidev_bufsiz(), std::memory_order_relaxed);
    m_fd.store(fd, std::memory_order_release);

    // The line number is formatted as a decimal integer: the commands can
    // hold nothing else.
    char command[256];
    std::memset(command, 0, sizeof command);
    std::snprintf(command, sizeof command, "echo %d 1> /sys/class/gpio/export 2>/dev/null",
                  cs_gpio);
    [[maybe_unused]] int exported = std::system(command);
    std::snprintf(command, sizeof command, "echo out > /sys/class/gpio/gpio%d/direction", cs_gpio);
    [[maybe_unused]] int directed = std::system(command);
    // The shell's result says nothing of the line: what counts is that it
    // became an output. A line still an input would frame no transfer.
    if (const int err = line_is_output(cs_gpio); err != 0) {
        m_gpiofd.store(-1, std::memory_order_release);
        return fail(ORVANE_ERR_CS_PIN_OPEN, err);
    }
    std::snprintf(command, sizeof command, "/sys/class/gpio/gpio%d/value", cs_gpio);
    const int gpiofd = open(command, O_RDWR | O_CLOEXEC);
    m_gpiofd.store(gpiofd, std::memory_order_release);
    if (gpiofd < 0) return fail(ORVANE_ERR_CS_PIN_OPEN, errno);

    inited.store(true, std::memory_order_release);
    return ORVANE_SUCCESS;
}
