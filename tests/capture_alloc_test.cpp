// No allocation on the capture path: while frames flow through the whole
// chain, no call into the allocator comes from the library's code. The
// process's allocator entry points are interposed here; each call notes
// whether its caller lies inside liborvane.so.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "capture_fixture.h"

extern "C" void* __libc_malloc(std::size_t);
extern "C" void* __libc_calloc(std::size_t, std::size_t);
extern "C" void* __libc_realloc(void*, std::size_t);
extern "C" void* __libc_memalign(std::size_t, std::size_t);
extern "C" void __libc_free(void*);

namespace {

std::atomic<std::uintptr_t> library_begin{0};
std::atomic<std::uintptr_t> library_end{0};
std::atomic<long> library_allocations{0};

inline void note(void* caller) {
    const auto at = reinterpret_cast<std::uintptr_t>(caller);
    if (at >= library_begin.load(std::memory_order_relaxed) &&
        at < library_end.load(std::memory_order_relaxed)) {
        library_allocations.fetch_add(1, std::memory_order_relaxed);
    }
}

int find_library(struct dl_phdr_info* info, std::size_t, void* wanted_base) {
    if (reinterpret_cast<void*>(info->dlpi_addr) != wanted_base) return 0;
    std::uintptr_t lo = UINTPTR_MAX, hi = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        lo = std::min<std::uintptr_t>(lo, info->dlpi_addr + ph.p_vaddr);
        hi = std::max<std::uintptr_t>(hi, info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
    }
    library_begin = lo;
    library_end = hi;
    return 1;
}

// Sets the address range of liborvane.so's loaded segments.
bool locate_library() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&orvane_start_capture), &info) == 0) return false;
    return dl_iterate_phdr(find_library, info.dli_fbase) == 1;
}

}  // namespace

extern "C" {
void* malloc(std::size_t n) {
    note(__builtin_return_address(0));
    return __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t size) {
    note(__builtin_return_address(0));
    return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t n) {
    note(__builtin_return_address(0));
    return __libc_realloc(p, n);
}
void* memalign(std::size_t alignment, std::size_t n) {
    note(__builtin_return_address(0));
    return __libc_memalign(alignment, n);
}
void* aligned_alloc(std::size_t alignment, std::size_t n) {
    note(__builtin_return_address(0));
    return __libc_memalign(alignment, n);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t n) {
    note(__builtin_return_address(0));
    *out = __libc_memalign(alignment, n);
    return *out != nullptr ? 0 : ENOMEM;
}
}

void* operator new(std::size_t n) {
    note(__builtin_return_address(0));
    if (void* p = __libc_malloc(n != 0 ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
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

// The interposition itself works: a call from the library would be seen.
TEST(CapturePath, InterposedAllocatorSeesCallsFromTheLibraryRange) {
    ASSERT_TRUE(locate_library());
    const long before = library_allocations.load();
    note(reinterpret_cast<void*>(&orvane_start_capture));
    EXPECT_EQ(library_allocations.load(), before + 1);
}

}  // namespace
