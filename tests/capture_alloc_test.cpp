// SPDX-License-Identifier: MIT
// No allocation on the capture path: while frames flow through the whole
// chain, no call into the allocator is made by the library's code or on its
// behalf. The process's allocator entry points are interposed here; each
// call walks its stack and notes whether a caller lies inside liborvane.so,
// so that an allocation in the C library under one of the library's calls
// (through its PLT) counts as well as one of its own. The walk stops at the
// test's own code: what the test's callback allocates is the application's.
#include <dlfcn.h>
#include <execinfo.h>
#include <gtest/gtest.h>
#include <link.h>
#include <linux/spi/spidev.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "capture_fixture.h"
#include "output_capture.h"

extern "C" void* __libc_malloc(std::size_t);
extern "C" void* __libc_calloc(std::size_t, std::size_t);
extern "C" void* __libc_realloc(void*, std::size_t);
extern "C" void* __libc_memalign(std::size_t, std::size_t);
extern "C" void __libc_free(void*);

namespace {

std::atomic<std::uintptr_t> library_begin{0};
std::atomic<std::uintptr_t> library_end{0};
std::atomic<std::uintptr_t> program_begin{0};
std::atomic<std::uintptr_t> program_end{0};
std::atomic<long> library_allocations{0};

thread_local bool walking = false;  // the walk's own allocations are not noted

// `caller`: the return address of the allocator entry point.
void note(void* caller) {
    const std::uintptr_t begin = library_begin.load(std::memory_order_relaxed);
    const std::uintptr_t end = library_end.load(std::memory_order_relaxed);
    if (end == 0 || walking) return;
    walking = true;
    void* frames[64];
    const int depth = backtrace(frames, 64);
    const std::uintptr_t own_begin = program_begin.load(std::memory_order_relaxed);
    const std::uintptr_t own_end = program_end.load(std::memory_order_relaxed);
    auto own = [&](std::uintptr_t at) { return at >= own_begin && at < own_end; };
    // The walk starts at the entry point's caller, above the interposer.
    int i = 0;
    while (i < depth && frames[i] != caller) ++i;
    for (; i < depth; ++i) {
        const auto at = reinterpret_cast<std::uintptr_t>(frames[i]);
        if (own(at)) break;
        if (at >= begin && at < end) {
            library_allocations.fetch_add(1, std::memory_order_relaxed);
            break;
        }
    }
    walking = false;
}

struct Range {
    void* base;
    std::uintptr_t lo = UINTPTR_MAX, hi = 0;
};

int find_object(struct dl_phdr_info* info, std::size_t, void* wanted) {
    auto* range = static_cast<Range*>(wanted);
    if (reinterpret_cast<void*>(info->dlpi_addr) != range->base) return 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        range->lo = std::min<std::uintptr_t>(range->lo, info->dlpi_addr + ph.p_vaddr);
        range->hi = std::max<std::uintptr_t>(range->hi, info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
    }
    return 1;
}

// The loaded segments of the object that holds `code`.
bool segments_of(void* code, Range* range) {
    Dl_info info{};
    if (dladdr(code, &info) == 0) return false;
    range->base = info.dli_fbase;
    return dl_iterate_phdr(find_object, range) == 1;
}

// Sets the address range of liborvane.so's loaded segments; from then on
// allocations are noted. The first walk loads the unwinder: done here.
bool locate_library() {
    void* frames[4];
    backtrace(frames, 4);
    Range program, library;
    if (!segments_of(reinterpret_cast<void*>(&find_object), &program) ||
        !segments_of(reinterpret_cast<void*>(&orvane_start_capture), &library)) {
        return false;
    }
    program_begin = program.lo;
    program_end = program.hi;
    library_begin = library.lo;
    library_end = library.hi;
    return true;
}

}  // namespace

// Never inlined into a caller of this file: the return address must be the
// caller's own.
#define ORVANE_ENTRY __attribute__((noinline))

extern "C" {
ORVANE_ENTRY void* malloc(std::size_t n) {
    note(__builtin_return_address(0));
    return __libc_malloc(n);
}
ORVANE_ENTRY void* calloc(std::size_t n, std::size_t size) {
    note(__builtin_return_address(0));
    return __libc_calloc(n, size);
}
ORVANE_ENTRY void* realloc(void* p, std::size_t n) {
    note(__builtin_return_address(0));
    return __libc_realloc(p, n);
}
ORVANE_ENTRY void* memalign(std::size_t alignment, std::size_t n) {
    note(__builtin_return_address(0));
    return __libc_memalign(alignment, n);
}
ORVANE_ENTRY void* aligned_alloc(std::size_t alignment, std::size_t n) {
    note(__builtin_return_address(0));
    return __libc_memalign(alignment, n);
}
ORVANE_ENTRY int posix_memalign(void** out, std::size_t alignment, std::size_t n) {
    note(__builtin_return_address(0));
    *out = __libc_memalign(alignment, n);
    return *out != nullptr ? 0 : ENOMEM;
}
}

ORVANE_ENTRY void* operator new(std::size_t n) {
    note(__builtin_return_address(0));
    if (void* p = __libc_malloc(n != 0 ? n : 1)) return p;
    throw std::bad_alloc();
}
ORVANE_ENTRY void* operator new[](std::size_t n) {
    note(__builtin_return_address(0));
    if (void* p = __libc_malloc(n != 0 ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    __libc_free(p);
}
void operator delete[](void* p) noexcept {
    __libc_free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    __libc_free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    __libc_free(p);
}

namespace {

using namespace capture;

TEST(CapturePath, AllocatesNothing) {
    ASSERT_TRUE(locate_library());
    ASSERT_LT(library_begin.load(), library_end.load());

    board::Board& board = board::process_board();
    // Warm-up and filling, then frames of every size class, spikes included.
    queue_numbered(board, 0, 11, 100);
    for (int n : {1, 2, 3, 500, 1000, 1001, 2000, 64, 64}) {
        Samples frame(static_cast<std::size_t>(n), 1000);
        if (n > 10) frame[n / 2] = INT32_MAX;
        board.queue_frame(frame);
    }
    board.queue(board::Reply::fail(EIO));
    board.queue(board::Reply::length(0));
    queue_numbered(board, 20, 2, 100);
    start(board);  // init and thread creation may allocate; the count starts below
    ASSERT_TRUE(wait_deliveries(1));
    const long before = library_allocations.load();
    ASSERT_TRUE(wait_script_done(board));
    EXPECT_EQ(delivered().size(), 11u);
    EXPECT_EQ(library_allocations.load(), before);
}

// The interposition itself works: an allocation that the C library makes
// under a call of the library's code is seen and counted. The dump formats
// the text of an error number that has none of its own; strerror allocates
// that text.
TEST(CapturePath, InterposedAllocatorSeesAllocationsUnderTheLibrarysCalls) {
    ASSERT_TRUE(locate_library());
    board::Board& board = board::process_board();
    constexpr int kNoSuchError = 1234;
    board.refuse(SPI_IOC_WR_MODE, kNoSuchError);
    ASSERT_EQ(orvane_init(board::Board::kDevice, board.cs_gpio(), nullptr), ORVANE_ERR_SET_MODE);
    OutputCapture out;
    const long before = library_allocations.load();
    orvane_dump_last_error();
    const long after = library_allocations.load();
    EXPECT_NE(out.text().find("(1234)"), std::string::npos) << out.text();
    EXPECT_GT(after, before);
}

}  // namespace
