// SPDX-License-Identifier: MIT
// Small helpers shared by the command-line tools.
#pragma once

#include <getopt.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace cli {

// `handler` for the signals that end a run: Ctrl-C, SIGTERM and SIGHUP.
inline void on_stop_signals(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
}

inline bool parse_long(const std::string& text, long min, long max, long* out) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < min || v > max) return false;
    *out = v;
    return true;
}

inline bool parse_double(const std::string& text, double min, double max, double* out) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    if (errno != 0 || *end != '\0' || !(v >= min && v <= max)) return false;
    *out = v;
    return true;
}

// A one-line message and the usage on standard error; exit status 2.
[[noreturn]] inline void usage_error(const char* program, const char* usage,
                                     const std::string& message) {
    std::fprintf(stderr, "%s: %s\n%s", program, message.c_str(), usage);
    std::exit(2);
}

// The code of --version in a tool's table of long options.
constexpr int kVersion = 0x10000;

// A tool's options, the way each tool takes them: every option getopt_long
// finds (with `shorts` and `longs`) goes to `take` with its value; -h or
// --help prints `usage` and ends with 0, --version (cli::kVersion) prints
// the program and `version`; a missing value or an unknown option is a
// usage error. Returns the index of the first argument that is not an
// option. `shorts` as getopt takes them, without the leading ':'.
inline int parse_options(int argc, char** argv, const char* program, const char* usage,
                         const char* version, const char* shorts, const option* longs,
                         const std::function<void(int, const std::string&)>& take) {
    // A leading '+' (the options end at the first argument that is not one)
    // stays first.
    const std::string optstring =
        shorts[0] == '+' ? std::string("+:") + (shorts + 1) : std::string(":") + shorts;
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, optstring.c_str(), longs, nullptr)) != -1) {
        const std::string value = optarg != nullptr ? optarg : "";
        if (c == 'h') {
            std::fputs(usage, stdout);
            std::exit(0);
        }
        if (c == kVersion) {
            std::printf("%s %s\n", program, version);
            std::exit(0);
        }
        if (c == ':') usage_error(program, usage, std::string(argv[optind - 1]) + " needs a value");
        if (c == '?')
            usage_error(program, usage, "unknown option " + std::string(argv[optind - 1]));
        take(c, value);
    }
    return optind;
}

}  // namespace cli
