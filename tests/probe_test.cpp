// SPDX-License-Identifier: MIT
// orvane-probe under the simulated board: each case a board with one thing
// wrong (or none), judged on the line the user reads and the exit code; a
// good board's rate measured, and the configuration it suggests exact.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "tool_run.h"

namespace {

using namespace tools;

Words probe(const Words& options) {
    return tool(ORVANE_PROBE) + options;
}

struct Case {
    const char* name;
    Words sim_options;
    Words probe_options;
    int exit_code;
    const char* says;        // in the output, on a line of its own kind
    bool as_nobody = false;  // run by an unprivileged user (the node's mode bites)
    bool held = false;       // another process holds the node's lock
    // How the chip-select line is left: "unexported", "exported:DIRECTION",
    // nullptr where the probe gave up on a hung step.
    const char* line_after = "unexported";
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class Probe : public testing::TestWithParam<Case> {};

TEST_P(Probe, TellsWhatIsWrongInOneLineAndExitsWithItsCode) {
    const Case& c = GetParam();
    if (c.as_nobody && getuid() != 0) GTEST_SKIP() << "becoming another user needs root";
    if (c.as_nobody && std::string(ORVANE_TOOL_PREFIX).find("valgrind") != std::string::npos) {
        GTEST_SKIP() << "valgrind's logs go to a folder another user may not write";
    }
    Words command = probe(Words{"-d", "2"} + c.probe_options);
    std::string shared;
    if (c.as_nobody) {
        // The build tree may be out of another user's reach: the probe and
        // the library go to a folder every user may read.
        char dir[] = "/tmp/orvane-probe-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        shared = dir;
        ASSERT_EQ(chmod(dir, 0755), 0);
        ASSERT_EQ(sh("cp " + shell({ORVANE_PROBE, shared + "/orvane-probe"}) + " && cp " +
                     shell({ORVANE_LIBRARY_FILE, shared + "/liborvane.so.1"}) + " && chmod 0755 " +
                     shell({shared + "/orvane-probe", shared + "/liborvane.so.1"}))
                      .status,
                  0);
        command = Words{"env",           "LD_LIBRARY_PATH=" + shared,
                        "setpriv",       "--reuid=65534",
                        "--regid=65534", "--clear-groups"} +
                  tool((shared + "/orvane-probe").c_str()) + Words{"-d", "2"} + c.probe_options;
    }
    if (c.held) command = Words{"flock", "/dev/spidev0.0"} + command;
    // The line as the probe left it, told after its report.
    command = Words{"sh", "-c",
                    "\"$@\"; rc=$?; l=/sys/class/gpio/gpio25; if [ -e $l ]; then "
                    "echo \"line after: exported:$(cat $l/direction)\"; else "
                    "echo 'line after: unexported'; fi; exit $rc",
                    "sh"} +
              command;
    const Result r = run(sim(c.sim_options) + command);
    EXPECT_EQ(r.status, c.exit_code) << r.out << r.err;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    // One failing line, the last check run; the ones before it passed.
    std::size_t fails = 0;
    for (std::size_t at = 0; (at = r.out.find(" FAIL ", at)) != std::string::npos; ++at) ++fails;
    EXPECT_EQ(fails, c.exit_code == 0 ? 0u : 1u) << r.out;
    if (c.line_after != nullptr) {
        EXPECT_NE(r.out.find(std::string("line after: ") + c.line_after + "\n"), std::string::npos)
            << r.out;
    }
    if (!shared.empty()) sh("rm -rf " + shell({shared}));
}

INSTANTIATE_TEST_SUITE_P(
    Table, Probe,
    testing::Values(
        Case{"NoNode",
             {},
             {"-D", "/dev/spidev9.9"},
             10,
             "node     FAIL /dev/spidev9.9: No such file or directory: enable spidev"},
        Case{"NotSpidev",
             {},
             {"-D", "/dev/null"},
             11,
             "node     FAIL /dev/null does not answer as a spidev node"},
        Case{"NoPermission",
             {"--node-mode", "0600"},
             {},
             12,
             "node     FAIL may not read and write /dev/spidev0.0 (mode 0600",
             true},
        Case{"HeldByAnotherProcess",
             {},
             {},
             13,
             "lock     FAIL /dev/spidev0.0 is captured by another process",
             false,
             true},
        Case{"NoGpioSysfs",
             {"--no-gpio-sysfs"},
             {},
             20,
             "gpio     FAIL /sys/class/gpio is missing: the kernel needs CONFIG_GPIO_SYSFS"},
        Case{"NoChipHoldsTheLine",
             {"--gpio-chip", "512:54:pinctrl-bcm2711"},
             {},
             21,
             "the board's pin 25 is likely line 537 (512 + 25 on gpiochip512): try --cs-gpio "
             "537"},
        Case{"TheLineStaysAnInput",
             {"--line-stays-input"},
             {},
             22,
             "output   FAIL line 25 stays an input (direction reads \"in\")"},
        Case{"TheNodeOfTheRootGroup",
             {"--node-mode", "0660"},
             {},
             12,
             "a udev rule must give a group of its own read and write access to it",
             true},
        Case{"ASilentPeripheral", {"--amplitude", "0"}, {}, 32, "signal   FAIL peak -inf dBFS"},
        // Twice full scale: the peripheral sends full scale for two thirds
        // of a sine's period, which the library's filter takes apart.
        Case{"ClippingAtThePeripheral",
             {"--amplitude", "2"},
             {},
             33,
             "% of the peripheral's own "
             "samples"},
        Case{"MisoStuckNearFullScale",
             {"--stuck-at", "0x7f7f7f7f"},
             {},
             32,
             "every sample holds one level (-0.0 dBFS), nothing moves: MISO is stuck"},
        Case{"OneLengthWordInTenCorrupt", {"--bad-length-every", "10"}, {}, 35, "protocol FAIL "},
        Case{"ABusReadThatNeverReturns",
             {"--stall-after", "40"},
             {},
             34,
             "capture  FAIL the capture step did not finish in 12 s and was given up: a bus read "
             "did not return",
             false,
             false,
             nullptr},
        Case{"ALineExportedBeforeTheProbe",
             {"--exported"},
             {},
             0,
             "exported ok   line 25 was exported before the probe ran (direction \"in\")",
             false,
             false,
             "exported:in"},
        Case{"AClippingPeripheral",
             {"--amplitude", "3"},
             {},
             33,
             "the signal clips; lower the peripheral's gain"},
        Case{"ABufsizThatSplitsEveryFrame",
             {"--bufsiz", "64", "--rate", "40000"},
             {},
             31,
             "because spidev's bufsiz (64 bytes) splits each frame into up to 126 reads"},
        Case{"AnUnreadableBufsizBelowAFrame",
             {"--no-bufsiz-file", "--frames", "2000", "--rate", "40000"},
             {},
             30,
             "spidev refuses the reads of whole frames as too long (EMSGSIZE)"},
        Case{"ALoopbackThatComesBack",
             {"--loopback"},
             {"--loopback"},
             0,
             "loopback ok   512 bytes came back as sent at 3 MHz, mode 3"},
        Case{"ALoopbackWithNoWire",
             {},
             {"--loopback"},
             36,
             "loopback FAIL 511 of 512 bytes came back wrong (the first at byte 0: sent 0x00, "
             "read 0xff)"},
        Case{"FasterThanTheDesignCarries",
             {"--rate", "60000"},
             {},
             31,
             "cycle    FAIL frames reach 1000 samples, the most a cycle delivers whole"}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A good board at 4 to 40 kHz: every check passes, the rate is measured
// within 1 %, and the suggested configuration names four times the rate.
class ProbeRate : public testing::TestWithParam<int> {};

TEST_P(ProbeRate, MeasuresThePeripheralAndSuggestsItsConfiguration) {
    const int rate = GetParam();
    // With spikes, as a board's converter makes them: no false alarm.
    const Result r =
        run(sim({"--rate", std::to_string(rate), "--spikes", "20"}) + probe({"--cs-gpio", "25"}));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
#if ORVANE_SLOW_BUILD
    // A slowed build (sanitizers, valgrind, emulation) delays polls at will:
    // the measure is judged at full speed; here the report is whole.
    EXPECT_NE(r.out.find("the peripheral sends "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("pcm.orvane {\n    type orvane\n"), std::string::npos) << r.out;
}
#else
    const std::string sends = "the peripheral sends ";
    const std::size_t at = r.out.find(sends);
    ASSERT_NE(at, std::string::npos) << r.out;
    const int told = std::atoi(r.out.c_str() + at + sends.size());
    const std::size_t paren = r.out.find(" Hz (measured ", at);
    ASSERT_NE(paren, std::string::npos) << r.out;
    const double measured = std::atof(r.out.c_str() + paren + 14);
    EXPECT_NEAR(measured / rate, 1.0, 0.01) << r.out;
    if (rate % 1000 == 0 || rate == 11025) {
        EXPECT_EQ(told, rate) << r.out;
    } else {
        // Off the round rates the measure is told to 10 Hz, never rounded to
        // the round rate nearby.
        EXPECT_LE(std::abs(told - rate), 10) << r.out;
        EXPECT_NE(told % 1000, 0) << r.out;
    }
    const std::string alsa = std::to_string(4 * told);
    EXPECT_NE(r.out.find("pcm.orvane {\n    type orvane\n    device \"/dev/spidev0.0\"\n"
                         "    cs_gpio 25\n    rate " +
                         alsa + "\n}\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("orvane-record -D /dev/spidev0.0 --cs-gpio 25 -r " + alsa + " take.wav"),
              std::string::npos)
        << r.out;
}
#endif

// At 40 kHz the frame cycle runs near its ceiling: a build that slows every
// poll down makes the probe rightly say it is too fast.
#if ORVANE_SLOW_BUILD
INSTANTIATE_TEST_SUITE_P(Table, ProbeRate, testing::Values(4000, 10000));
#else
// 11000 Hz is told as it is, not as the 11025 Hz 0.23 % away, and 11025 as
// itself; a peripheral whose clock runs 0.75 % fast is told at its own
// rate, not at the round one.
INSTANTIATE_TEST_SUITE_P(Table, ProbeRate,
                         testing::Values(4000, 4030, 10000, 11000, 11025, 16000, 40000));
#endif

// --json: the same facts, for scripts.
TEST(Probe, JsonCarriesTheFactsAndTheExitCode) {
#if ORVANE_SLOW_BUILD
    const char* rate = "4000";  // a slowed cycle carries no more
#else
    const char* rate = "10000";
#endif
    const Result good = run(sim({"--rate", rate}) + probe({"-d", "2", "--json"}));
    ASSERT_EQ(good.status, 0) << good.out << good.err;
    EXPECT_EQ(good.out.find("{\"device\":\"/dev/spidev0.0\",\"cs_gpio\":25,\"checks\":[{\"name\":"
                            "\"node\",\"ok\":true,"),
              0u)
        << good.out;
#if ORVANE_SLOW_BUILD
    const char* rates[] = {"\"peripheral_rate\":", "\"alsa_rate\":"};
#else
    const char* rates[] = {"\"peripheral_rate\":10000", "\"alsa_rate\":40000"};
#endif
    for (const char* key : rates) EXPECT_NE(good.out.find(key), std::string::npos) << key;
    for (const char* key :
         {"\"exit\":0}", "\"measured_rate\":", "\"rms_dbfs\":", "\"clipped_samples\":0"}) {
        EXPECT_NE(good.out.find(key), std::string::npos) << key << " in " << good.out;
    }
    const Result bad = run(sim({}) + probe({"--json", "-D", "/dev/null"}));
    EXPECT_EQ(bad.status, 11);
    EXPECT_NE(bad.out.find("\"ok\":false"), std::string::npos) << bad.out;
    EXPECT_NE(bad.out.find("\"exit\":11}"), std::string::npos) << bad.out;
}

TEST(Probe, UsageErrorsAndHelp) {
    expect_usage_error("orvane-probe", ORVANE_PROBE, {"-d", "0"});
    expect_usage_error("orvane-probe", ORVANE_PROBE, {"--cs-gpio", "x"});
    expect_usage_error("orvane-probe", ORVANE_PROBE, {"extra"});
    expect_help_and_version("orvane-probe", ORVANE_PROBE);
}

}  // namespace

namespace {

// What a board's developer runs beside the probe sees the simulated node as
// spidev shows it: spi-config reads and sets mode and clock (LSB first is
// refused, as by most controllers), and spi-pipe's full-duplex message
// reads the floating MISO of an unselected peripheral.
TEST(BoardTools, SpiToolsSeeTheNodeAsSpidevShowsIt) {
    if (system("command -v spi-config >/dev/null && command -v spi-pipe >/dev/null") != 0) {
        GTEST_SKIP() << "spi-tools is not installed";
    }
#ifdef ORVANE_TEST_HOST_OF_OTHER_BYTE_ORDER
    GTEST_SKIP() << "the build host's spi-tools cannot reach an emulated board of the other byte "
                    "order: umockdev's ioctl socket carries each side's own words";
#endif
    const Result r =
        run(sim({}) +
            Words{"sh", "-c",
                  "spi-config -d /dev/spidev0.0 -q && "
                  "spi-config -d /dev/spidev0.0 -m 3 -s 1000000 && "
                  "spi-config -d /dev/spidev0.0 -q && "
                  "if spi-config -d /dev/spidev0.0 -l 1 2>/dev/null; then echo lsb taken; fi; "
                  "printf abcd | spi-pipe -d /dev/spidev0.0 -b 4 -n 1 | od -An -tx1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("/dev/spidev0.0: mode=0, lsb=0, bits=8, speed=3000000"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("/dev/spidev0.0: mode=3, lsb=0, bits=8, speed=1000000"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("lsb taken"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" ff ff ff ff\n"), std::string::npos) << r.out;
}

}  // namespace
