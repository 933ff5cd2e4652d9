// SPDX-License-Identifier: MIT
// Result-code messages, the error dump and the version text.
#include <cstdio>
#include <cstring>

#include "module_state.h"

namespace orvane {

// Turns result codes into fixed text and prints the last recorded code and errno value to standard
// output, reading the shared atomics without clearing them, so repeated dumps show the same
// failure until another is stored.
const char* error_code_to_string(std::uint32_t code) {
    // Indexed directly by result code, so the order of the entries must follow the code values.
    static const char* const kMessages[] = {
        "success",
        "module not inited",
        "module has started",
        "create thread fail",
        "init spi cs pin open fail",
        "init spi error open fail",
        "init spi error set speed fail",
        "init spi error set nbits fail",
        "init spi error set mode fail",
    };
    // The code is unsigned, so one upper bound is enough: -1 from the dump arrives as 4294967295
    // and gives the fallback text.
    if (code >= sizeof kMessages / sizeof kMessages[0]) return "unknown error";
    return kMessages[code];
}

}  // namespace orvane

extern "C" ORVANE_API void orvane_dump_last_error(void) {
    using namespace orvane;
    const int last_error = m_last_error.load(std::memory_order_relaxed);
    const int sys_error = m_sys_error.load(std::memory_order_relaxed);
    std::puts("----------------orvane_dump_last_error-----------------");
    std::printf("- module error: %s(%d)\n",
                error_code_to_string(static_cast<std::uint32_t>(last_error)), last_error);
    std::printf("- sys_ error  : %s(%d)\n", std::strerror(sys_error), sys_error);
    std::puts("-");
}

extern "C" ORVANE_API const char* orvane_libversion(void) {
    return "1.1.0";
}
