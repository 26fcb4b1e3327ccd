#include "freed_memory.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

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
            const void* found = ::memmem(block, size, secret.data() + i, kSecretRun);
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
    std::free(raw);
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

// The replacements. The array, sized and nothrow forms of the library call these.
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
