// The container key from the seed of a connection and the constant shared with the key service.
#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>

#include "pn/bytes/codec.hpp"
#include "pn/scp03/aes.hpp"
#include "pn/station/container_parser.hpp"

namespace pn::station {
namespace {

// The base64 seed must decode to exactly 32 ASCII hex characters, which give 16 bytes.
constexpr std::size_t kSeedHexLength = 32;

// Wipes a CMAC result that the helper hands back in a plain array.
struct WipedBlock {
    scp03::Block16 bytes{};
    ~WipedBlock() { bytes::secure_wipe(bytes.data(), bytes.size()); }
};

}  // namespace

// The seed is decoded to hex text. Then the constant, in bytes 0-15, and the 16 seed bytes, in
// bytes 16-31, are hashed with SHA-256. The first 16 digest bytes become K, and the 32-byte key is
// built from two AES-CMAC blocks under K. The hash input, the digest and the CMAC outputs are all
// held in wiping storage.
std::expected<ContainerKey, std::string> derive_seed_keys(std::string_view seed_text,
                                                          const DerivationConstant& constant) {
    auto decoded = bytes::base64_decode_strict(seed_text);
    if (!decoded) {
        return std::unexpected(fmt::format("base64 decode seed: {}", decoded.error()));
    }
    if (!bytes::is_valid_utf8(decoded->view())) {
        return std::unexpected(std::string("seed is not valid UTF-8 after base64 decode"));
    }
    // The length is checked before trimming and again after. Trimming cannot lengthen the text, so
    // after this check only surrounding whitespace can make the second check fail.
    if (decoded->size() != kSeedHexLength) {
        return std::unexpected(fmt::format("seed hex must be 32 chars, got {}", decoded->size()));
    }
    const std::string_view hex_text(reinterpret_cast<const char*>(decoded->data()),
                                    decoded->size());
    const std::string_view trimmed = bytes::trim_unicode_whitespace(hex_text);
    if (trimmed.size() != kSeedHexLength) {
        return std::unexpected(fmt::format("expected 32 hex chars, got {}", trimmed.size()));
    }

    // C || S, hashed; K is its first half.
    bytes::SecureArray<32> hash_input;
    std::copy(constant.begin(), constant.end(), hash_input.begin());
    // Each pair of characters becomes one byte: "3F" first puts 0x3F in hash_input[16]. A bad
    // digit in either place is reported at the pair's first position, so "3G" at the start gives
    // pos 0.
    for (std::size_t i = 0; i < 16; ++i) {
        const auto hi = bytes::hex_digit_value(trimmed[2 * i]);
        const auto lo = bytes::hex_digit_value(trimmed[2 * i + 1]);
        if (!hi || !lo) {
            return std::unexpected(
                fmt::format("hex decode error at pos {}: invalid digit found in string", 2 * i));
        }
        hash_input[16 + i] = static_cast<std::uint8_t>((*hi << 4) | *lo);
    }

    bytes::SecureArray<32> digest;
    unsigned int digest_len = 0;
    if (::EVP_Digest(hash_input.data(), hash_input.size(), digest.data(), &digest_len,
                     ::EVP_sha256(), nullptr) != 1 ||
        digest_len != digest.size()) {
        // The digest length is checked too, so a short digest is never taken as K.
        return std::unexpected(std::string("SHA-256 failed"));
    }
    bytes::Key16 k(std::span<const std::uint8_t, 16>(digest.data(), 16));

    // Mj: "000j" in ASCII, 27 zero bytes, 01, 00.
    std::array<std::uint8_t, 33> message{};
    message[31] = 0x01;
    ContainerKey key;
    // Only byte 3 differs between the passes. j = 0 fills key bytes 0-15, and j = 1 fills bytes
    // 16-31.
    for (std::uint8_t j = 0; j < 2; ++j) {
        message[0] = '0';
        message[1] = '0';
        message[2] = '0';
        message[3] = static_cast<std::uint8_t>('0' + j);
        // The CMAC output is wiped as soon as each block has been copied into the key.
        const WipedBlock block{scp03::aes128_cmac(k.view(), message)};
        std::copy(block.bytes.begin(), block.bytes.end(), key.begin() + 16 * j);
    }
    return key;
}

}  // namespace pn::station
