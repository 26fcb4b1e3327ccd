/*
 * Derives session keys and cryptograms with a counter-mode KDF where each output is one AES-CMAC
 * block over a 32-byte input built from a derivation constant, an output length in bits and the
 * two challenges. Keys take the whole 128-bit block; cryptograms take the first 8 bytes of a
 * 64-bit derivation under S-MAC. Each intermediate block is wiped once copied. Host challenges
 * come from OpenSSL's RAND_bytes.
 */
#include "pn/scp03/derive.hpp"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>

#include "pn/bytes/secure.hpp"
#include "pn/scp03/aes.hpp"

namespace pn::scp03 {
namespace {

// One PRF block of the KDF; the caller takes 16 or 8 bytes of it.
Block16 prf(std::span<const std::uint8_t, 16> key, std::uint8_t constant, std::uint16_t l_bits,
            const Challenge& host_challenge, const Challenge& card_challenge) {
    const auto input = kdf_input(constant, l_bits, host_challenge, card_challenge);
    return aes128_cmac(key, input);
}

bytes::Key16 derive_key(std::span<const std::uint8_t, 16> key, std::uint8_t constant,
                        const Challenge& host_challenge, const Challenge& card_challenge) {
    // 0x0080 is 128 bits, a whole block.
    Block16 block = prf(key, constant, 0x0080, host_challenge, card_challenge);
    bytes::Key16 out{std::span<const std::uint8_t, 16>(block)};
    bytes::secure_wipe(block.data(), block.size());
    return out;
}

Cryptogram cryptogram(std::span<const std::uint8_t, 16> s_mac, std::uint8_t constant,
                      const Challenge& host_challenge, const Challenge& card_challenge) {
    // 0x0040 asks for 64 bits, so only the first 8 bytes of the block are kept.
    Block16 block = prf(s_mac, constant, 0x0040, host_challenge, card_challenge);
    Cryptogram out{};
    std::copy_n(block.begin(), out.size(), out.begin());
    bytes::secure_wipe(block.data(), block.size());
    return out;
}

}  // namespace

// Layout: bytes 0 to 10 are zero, 11 is the constant, 12 a zero separator, 13 and 14 the length
// big-endian, 15 the counter 01, then the host challenge at 16 and the card challenge at 24. For
// S-MAC, bytes 11 to 15 read 06 00 00 80 01.
std::array<std::uint8_t, 32> kdf_input(std::uint8_t constant, std::uint16_t l_bits,
                                       const Challenge& host_challenge,
                                       const Challenge& card_challenge) {
    std::array<std::uint8_t, 32> input{};
    input[11] = constant;
    input[12] = 0x00;
    input[13] = static_cast<std::uint8_t>(l_bits >> 8);
    input[14] = static_cast<std::uint8_t>(l_bits & 0xFF);
    input[15] = 0x01;
    std::copy(host_challenge.begin(), host_challenge.end(), input.begin() + 16);
    std::copy(card_challenge.begin(), card_challenge.end(), input.begin() + 24);
    return input;
}

SessionKeys derive_session_keys(std::span<const std::uint8_t, 16> k_enc,
                                std::span<const std::uint8_t, 16> k_mac,
                                const Challenge& host_challenge, const Challenge& card_challenge) {
    SessionKeys keys;
    // S-ENC comes from k_enc; S-MAC and S-RMAC both come from k_mac and differ only in the
    // constant (06 and 07).
    keys.s_enc = derive_key(k_enc, 0x04, host_challenge, card_challenge);
    keys.s_mac = derive_key(k_mac, 0x06, host_challenge, card_challenge);
    keys.s_rmac = derive_key(k_mac, 0x07, host_challenge, card_challenge);
    return keys;
}

Cryptogram compute_card_cryptogram(std::span<const std::uint8_t, 16> s_mac,
                                   const Challenge& host_challenge,
                                   const Challenge& card_challenge) {
    // The card and host cryptograms differ only in the constant, 00 versus 01, so each side proves
    // it derived the same S-MAC.
    return cryptogram(s_mac, 0x00, host_challenge, card_challenge);
}

Cryptogram compute_host_cryptogram(std::span<const std::uint8_t, 16> s_mac,
                                   const Challenge& host_challenge,
                                   const Challenge& card_challenge) {
    return cryptogram(s_mac, 0x01, host_challenge, card_challenge);
}

std::expected<Challenge, HandshakeError> random_host_challenge() {
    Challenge challenge{};
    if (::RAND_bytes(challenge.data(), static_cast<int>(challenge.size())) != 1) {
        // ERR_get_error takes the oldest queued OpenSSL error off the queue; its numeric code is
        // all that goes into the text.
        const auto code = static_cast<long>(::ERR_get_error());
        return std::unexpected(HandshakeError::entropy(fmt::format("OS Error: {}", code)));
    }
    return challenge;
}

}  // namespace pn::scp03
