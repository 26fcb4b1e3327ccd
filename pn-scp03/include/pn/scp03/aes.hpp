// AES helpers shared by the secure channel and the key-service client (OpenSSL underneath).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "pn/bytes/bytes.hpp"
#include "pn/bytes/secure.hpp"

struct evp_mac_ctx_st;

namespace pn::scp03 {

using Block16 = std::array<std::uint8_t, 16>;

// AES-128-CMAC (NIST SP 800-38B) of data of any length. `key` must be 16 bytes.
Block16 aes128_cmac(std::span<const std::uint8_t, 16> key, bytes::ByteView data);

// An AES-128-CMAC keyed once: each MAC restarts from the stored key schedule instead of
// expanding the key again. Freeing it (destruction, reset) cleanses the key. Empty when made
// from no key or moved from. Not for concurrent use.
class Cmac128 final {
  public:
    Cmac128() = default;
    explicit Cmac128(std::span<const std::uint8_t, 16> key);
    bool empty() const { return ctx_ == nullptr; }
    // Same result as aes128_cmac with the key given at construction.
    Block16 mac(bytes::ByteView data) const;

  private:
    struct Free {
        void operator()(evp_mac_ctx_st* c) const;
    };
    std::unique_ptr<evp_mac_ctx_st, Free> ctx_;
};

// AES-128-CBC without padding; data length must be a multiple of 16 (callers pad first).
// Returns an empty string for a length that is not.
bytes::Bytes aes128_cbc_encrypt(std::span<const std::uint8_t, 16> key,
                                std::span<const std::uint8_t, 16> iv, bytes::ByteView data);

// AES-128 of one block (ECB), used for the encryption counter's ICV.
Block16 aes128_encrypt_block(std::span<const std::uint8_t, 16> key,
                             std::span<const std::uint8_t, 16> block);

// ISO/IEC 9797-1 method 2: data, 80, then 00 up to a multiple of 16 (always adds a byte).
bytes::Bytes pad_iso9797_m2(bytes::ByteView data);

// Compares two 8-byte values without an early exit.
bool constant_time_eq(std::span<const std::uint8_t, 8> a, std::span<const std::uint8_t, 8> b);

}  // namespace pn::scp03
