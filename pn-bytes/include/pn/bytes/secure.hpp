// Containers for key material: every copy wipes its bytes (OPENSSL_cleanse) when destroyed.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "pn/bytes/bytes.hpp"

namespace pn::bytes {

// Overwrites the bytes with zeros in a way the compiler does not remove. The one wipe primitive
// of the program.
void secure_wipe(void* data, std::size_t size);

// Wipes a text's characters (all of its capacity) and empties it.
void wipe_string(std::string& text);

template <std::size_t N>
class SecureArray {
  public:
    SecureArray() = default;
    explicit SecureArray(std::span<const std::uint8_t, N> bytes) {
        std::copy(bytes.begin(), bytes.end(), bytes_.begin());
    }
    SecureArray(const SecureArray&) = default;
    SecureArray& operator=(const SecureArray&) = default;
    ~SecureArray() { secure_wipe(bytes_.data(), N); }

    std::uint8_t* data() { return bytes_.data(); }
    const std::uint8_t* data() const { return bytes_.data(); }
    static constexpr std::size_t size() { return N; }
    std::uint8_t& operator[](std::size_t i) { return bytes_[i]; }
    const std::uint8_t& operator[](std::size_t i) const { return bytes_[i]; }
    auto begin() { return bytes_.begin(); }
    auto end() { return bytes_.end(); }
    auto begin() const { return bytes_.begin(); }
    auto end() const { return bytes_.end(); }
    std::span<const std::uint8_t, N> view() const {
        return std::span<const std::uint8_t, N>(bytes_);
    }
    operator std::span<const std::uint8_t>() const { return bytes_; }  // NOLINT: by design

    friend bool operator==(const SecureArray&, const SecureArray&) = default;

  private:
    std::array<std::uint8_t, N> bytes_{};
};

// A growable byte buffer for secrets; wiped on destruction, on clear and before reallocation.
class SecureBytes {
  public:
    SecureBytes() = default;
    explicit SecureBytes(std::size_t size) : bytes_(size, 0) {}
    explicit SecureBytes(std::span<const std::uint8_t> bytes)
        : bytes_(bytes.begin(), bytes.end()) {}
    SecureBytes(std::initializer_list<std::uint8_t> bytes) : bytes_(bytes) {}
    SecureBytes(const SecureBytes& other) : bytes_(other.bytes_) {}
    SecureBytes& operator=(const SecureBytes& other) {
        if (this != &other) {
            wipe();
            bytes_ = other.bytes_;
        }
        return *this;
    }
    SecureBytes(SecureBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {
        other.bytes_.clear();
    }
    SecureBytes& operator=(SecureBytes&& other) noexcept {
        if (this != &other) {
            wipe();
            bytes_ = std::move(other.bytes_);
            other.bytes_.clear();
        }
        return *this;
    }
    ~SecureBytes() { wipe(); }

    std::uint8_t* data() { return bytes_.data(); }
    const std::uint8_t* data() const { return bytes_.data(); }
    std::size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }
    std::uint8_t& operator[](std::size_t i) { return bytes_[i]; }
    const std::uint8_t& operator[](std::size_t i) const { return bytes_[i]; }
    auto begin() const { return bytes_.begin(); }
    auto end() const { return bytes_.end(); }
    std::span<const std::uint8_t> view() const { return bytes_; }
    operator std::span<const std::uint8_t>() const { return bytes_; }  // NOLINT: by design

    // Appends without leaving an unwiped copy behind when the buffer grows.
    void append(std::span<const std::uint8_t> bytes);
    void resize(std::size_t size);
    void clear() { wipe(); }

    friend bool operator==(const SecureBytes& a, const SecureBytes& b) {
        return a.bytes_ == b.bytes_;
    }

  private:
    void wipe() {
        if (!bytes_.empty()) {
            secure_wipe(bytes_.data(), bytes_.size());
        }
        bytes_.clear();
    }
    std::vector<std::uint8_t> bytes_;
};

using Key16 = SecureArray<16>;
using Key32 = SecureArray<32>;

}  // namespace pn::bytes
