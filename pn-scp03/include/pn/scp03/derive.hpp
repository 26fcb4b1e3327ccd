// SCP03 key derivation (NIST SP 800-108 counter mode, AES-CMAC as PRF), cryptograms and the
// host challenge.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>

#include "pn/scp03/channel.hpp"
#include "pn/scp03/errors.hpp"

namespace pn::scp03 {

// 11 x 00, constant, 00, L (bits, big-endian), 01, host challenge, card challenge.
std::array<std::uint8_t, 32> kdf_input(std::uint8_t constant, std::uint16_t l_bits,
                                       const Challenge& host_challenge,
                                       const Challenge& card_challenge);

// S-ENC (K-ENC, 04), S-MAC (K-MAC, 06), S-RMAC (K-MAC, 07).
SessionKeys derive_session_keys(std::span<const std::uint8_t, 16> k_enc,
                                std::span<const std::uint8_t, 16> k_mac,
                                const Challenge& host_challenge, const Challenge& card_challenge);

Cryptogram compute_card_cryptogram(std::span<const std::uint8_t, 16> s_mac,
                                   const Challenge& host_challenge,
                                   const Challenge& card_challenge);
Cryptogram compute_host_cryptogram(std::span<const std::uint8_t, 16> s_mac,
                                   const Challenge& host_challenge,
                                   const Challenge& card_challenge);

// 8 bytes from the OS random source, or Entropy "OS Error: {code}".
std::expected<Challenge, HandshakeError> random_host_challenge();

}  // namespace pn::scp03
