// Texts and JSON documents that hold tokens or seeds: wiped before their memory is freed.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "pn/bytes/secure.hpp"

namespace pn::station {

// Wipes the text when the scope ends, on every path.
class WipeOnExit {
  public:
    explicit WipeOnExit(std::string& text) : text_(text) {}
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;
    ~WipeOnExit() { bytes::wipe_string(text_); }

  private:
    std::string& text_;
};

// std::allocator that wipes every block before it is freed.
template <typename T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() noexcept = default;
    template <typename U>
    WipingAllocator(const WipingAllocator<U>& /*other*/) noexcept {}  // NOLINT: rebinding
    T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* block, std::size_t n) noexcept {
        bytes::secure_wipe(block, n * sizeof(T));
        std::allocator<T>{}.deallocate(block, n);
    }
    friend bool operator==(const WipingAllocator&, const WipingAllocator&) noexcept { return true; }
};

using SecretString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

// Every string of the document, its keys, its containers and the reader's buffer for the string
// being read are wiped when freed. The reader's record of the raw token text for its error
// messages is a plain vector of its own and stays out of reach.
using SecretJson = nlohmann::basic_json<std::map, std::vector, SecretString, bool, std::int64_t,
                                        std::uint64_t, double, WipingAllocator>;

}  // namespace pn::station
