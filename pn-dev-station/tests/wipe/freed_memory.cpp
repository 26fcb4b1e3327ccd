#include "freed_memory.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

// The C heap is watched too where glibc's own entry points can be reached under the replaced
// malloc and free (not under a sanitizer, which brings its own).
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#if defined(__has_feature)
#if !__has_feature(address_sanitizer) && !__has_feature(thread_sanitizer) && \
    !__has_feature(memory_sanitizer)
#define PN_WATCH_C_HEAP 1
#endif
#else
#define PN_WATCH_C_HEAP 1
#endif
#endif

#ifdef PN_WATCH_C_HEAP
#include <malloc.h>
extern "C" void* __libc_malloc(std::size_t size);  // NOLINT: glibc's malloc
extern "C" void __libc_free(void* pointer);        // NOLINT: glibc's free
#endif

namespace pn::station::testing {
namespace {

// Fixed storage: operator delete must not allocate.
constexpr std::size_t kMaxSecrets = 8;
constexpr std::size_t kMaxCopies = 256;

std::atomic<bool> g_watching{false};
std::array<std::string_view, kMaxSecrets> g_secrets{};
std::size_t g_secret_count = 0;
std::array<FreedCopy, kMaxCopies> g_copies{};
std::atomic<std::size_t> g_copy_count{0};
std::atomic<std::size_t> g_freed{0};

// The block's size sits in front of it.
constexpr std::size_t kHeader = 16;

// A place for a debugger's breakpoint.
[[gnu::noinline]] void copy_found() {
    asm volatile("");
}

void scan(const unsigned char* block, std::size_t size) {
    g_freed.fetch_add(1, std::memory_order_relaxed);
    for (std::size_t s = 0; s < g_secret_count; ++s) {
        const std::string_view secret = g_secrets[s];
        for (std::size_t i = 0; i + kSecretRun <= secret.size(); ++i) {
            const auto* end = block + size;
            const auto* hit =
                std::search(block, end, secret.data() + i, secret.data() + i + kSecretRun);
            const void* found = hit != end ? hit : nullptr;
            if (found != nullptr) {
                const std::size_t slot = g_copy_count.fetch_add(1, std::memory_order_relaxed);
                copy_found();
                if (slot < kMaxCopies) {
                    g_copies[slot] = FreedCopy{
                        s, size,
                        static_cast<std::size_t>(static_cast<const unsigned char*>(found) - block)};
                }
                break;
            }
        }
    }
}

// Frees a block of operator new's without scanning it again as a C block.
void free_block(void* raw) {
#ifdef PN_WATCH_C_HEAP
    ::__libc_free(raw);
#else
    std::free(raw);
#endif
}

void* allocate(std::size_t size) {
    void* raw = std::malloc(kHeader + size);
    if (raw == nullptr) {
        throw std::bad_alloc();
    }
    std::memcpy(raw, &size, sizeof size);
    // A reused block would otherwise still hold what an earlier owner left in it.
    std::memset(static_cast<unsigned char*>(raw) + kHeader, 0, size);
    return static_cast<unsigned char*>(raw) + kHeader;
}

void release(void* pointer) noexcept {
    if (pointer == nullptr) {
        return;
    }
    auto* raw = static_cast<unsigned char*>(pointer) - kHeader;
    if (g_watching.load(std::memory_order_acquire)) {
        std::size_t size = 0;
        std::memcpy(&size, raw, sizeof size);
        scan(static_cast<const unsigned char*>(pointer), size);
    }
    free_block(raw);
}

}  // namespace

FreedMemoryWatch::FreedMemoryWatch(std::initializer_list<std::string_view> secrets) {
    g_secret_count = std::min(secrets.size(), kMaxSecrets);
    std::copy_n(secrets.begin(), g_secret_count, g_secrets.begin());
    g_copy_count.store(0);
    g_freed.store(0);
    g_watching.store(true, std::memory_order_release);
}

FreedMemoryWatch::~FreedMemoryWatch() {
    g_watching.store(false, std::memory_order_release);
}

std::vector<FreedCopy> FreedMemoryWatch::finish() {
    g_watching.store(false, std::memory_order_release);
    const std::size_t n = std::min(g_copy_count.load(), kMaxCopies);
    std::vector<FreedCopy> out(g_copies.begin(), g_copies.begin() + static_cast<std::ptrdiff_t>(n));
    std::sort(out.begin(), out.end());
    return out;
}

std::size_t FreedMemoryWatch::freed_blocks() const {
    return g_freed.load();
}

void PrintTo(const FreedCopy& copy, std::ostream* os) {
    *os << describe({copy});
}

std::string describe(const std::vector<FreedCopy>& copies) {
    std::string out;
    for (const auto& c : copies) {
        out += fmt::format("[secret {} in a freed block of {} bytes at {}] ", c.secret,
                           c.block_size, c.offset);
    }
    return out;
}

}  // namespace pn::station::testing

// The replacements. The array, sized and nothrow forms of the library call these. malloc and
// free: blocks of the C library and of C libraries (stdio buffers, OpenSSL, libcurl).
#ifdef PN_WATCH_C_HEAP
extern "C" void* malloc(std::size_t size) noexcept {
    void* block = ::__libc_malloc(size);
    if (block != nullptr) {
        // As for operator new: a reused block must not show an earlier owner's bytes.
        std::memset(block, 0, ::malloc_usable_size(block));
    }
    return block;
}
extern "C" void free(void* pointer) noexcept {
    if (pointer != nullptr && pn::station::testing::g_watching.load(std::memory_order_acquire)) {
        pn::station::testing::scan(static_cast<const unsigned char*>(pointer),
                                   ::malloc_usable_size(pointer));
    }
    ::__libc_free(pointer);
}
#endif
void* operator new(std::size_t size) {
    return pn::station::testing::allocate(size);
}
void* operator new[](std::size_t size) {
    return pn::station::testing::allocate(size);
}
void operator delete(void* pointer) noexcept {
    pn::station::testing::release(pointer);
}
void operator delete[](void* pointer) noexcept {
    pn::station::testing::release(pointer);
}
void operator delete(void* pointer, std::size_t /*size*/) noexcept {
    pn::station::testing::release(pointer);
}
void operator delete[](void* pointer, std::size_t /*size*/) noexcept {
    pn::station::testing::release(pointer);
}
