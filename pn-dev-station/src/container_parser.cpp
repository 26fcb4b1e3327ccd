// The container's byte format: outer header, encrypted payload, typed fields.
#include "pn/station/container_parser.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>

namespace pn::station {
namespace {

// Indexed by FieldKind::Tag, so the order must follow the enum; the static_assert below only
// checks the count.
constexpr std::array<std::string_view, 14> kFieldKindLabels = {
    "UID",   "DESN",        "SPID",         "Authenticated", "S-ENC",
    "S-MAC", "S-RMAC",      "Host Crypto",  "Fob Priv Key",  "Fob Pub Cert",
    "IRK",   "DRA-NFC-ICA", "DRA-NFC-ROOT", "Unknown",
};
static_assert(kFieldKindLabels.size() == static_cast<std::size_t>(FieldKind::Tag::Unknown) + 1);

using Result32 = std::expected<std::uint32_t, std::string>;

// offset + width > size, written so that it cannot overflow.
bool out_of_range(bytes::ByteView data, std::size_t offset, std::size_t width) {
    // Example: size 10, offset 8, width 4 gives 4 > 2, so the read is out of range.
    return offset > data.size() || width > data.size() - offset;
}

Result32 read_u32_be(bytes::ByteView data, std::size_t offset) {
    if (out_of_range(data, offset, 4)) {
        return std::unexpected(fmt::format("data too short for u32 at offset {}", offset));
    }
    // Big-endian: bytes 12 34 56 78 give 0x12345678.
    return static_cast<std::uint32_t>(data[offset]) << 24 |
           static_cast<std::uint32_t>(data[offset + 1]) << 16 |
           static_cast<std::uint32_t>(data[offset + 2]) << 8 | data[offset + 3];
}

Result32 read_u32_le(bytes::ByteView data, std::size_t offset) {
    if (out_of_range(data, offset, 4)) {
        return std::unexpected(fmt::format("data too short for u32 at offset {}", offset));
    }
    // Little-endian: the same bytes 12 34 56 78 give 0x78563412.
    return static_cast<std::uint32_t>(data[offset + 3]) << 24 |
           static_cast<std::uint32_t>(data[offset + 2]) << 16 |
           static_cast<std::uint32_t>(data[offset + 1]) << 8 | data[offset];
}

std::expected<std::uint8_t, std::string> read_u8(bytes::ByteView data, std::size_t offset) {
    if (out_of_range(data, offset, 1)) {
        return std::unexpected(fmt::format("data too short for byte at offset {}", offset));
    }
    return data[offset];
}

std::expected<std::uint16_t, std::string> read_u16_le(bytes::ByteView data, std::size_t offset) {
    if (out_of_range(data, offset, 2)) {
        return std::unexpected(fmt::format("data too short for u16 at offset {}", offset));
    }
    // The shift happens in int after promotion, and the cast keeps the low 16 bits: bytes 34 12
    // give 0x1234.
    return static_cast<std::uint16_t>(data[offset + 1] << 8 | data[offset]);
}

bytes::Bytes copy_range(bytes::ByteView data, std::size_t begin, std::size_t end) {
    return bytes::Bytes(data.begin() + static_cast<std::ptrdiff_t>(begin),
                        data.begin() + static_cast<std::ptrdiff_t>(end));
}

// Unchecked big-endian read: callers must already know that four bytes exist at offset.
std::uint32_t be32(bytes::ByteView data, std::size_t offset) {
    return static_cast<std::uint32_t>(data[offset]) << 24 |
           static_cast<std::uint32_t>(data[offset + 1]) << 16 |
           static_cast<std::uint32_t>(data[offset + 2]) << 8 | data[offset + 3];
}

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { ::EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// OpenSSL takes int lengths: feed long payloads in pieces.
constexpr std::size_t kCipherChunk = std::size_t{1} << 20;

}  // namespace

// Valid for every tag, because the table has one entry per tag through Unknown.
std::string_view field_kind_label(FieldKind kind) {
    return kFieldKindLabels[static_cast<std::size_t>(kind.tag())];
}

// Reads a big-endian start code at 0, then fixed little-endian fields up to offset 23. After them
// comes a checksum whose length depends on the algorithm byte at offset 24. Every read is
// bounds-checked, and the first failure is returned.
std::expected<ContainerHeader, std::string> parse_container_header(bytes::ByteView bytes) {
    ContainerHeader h;
#define PN_READ(target, reader, offset)             \
    do {                                            \
        auto value_ = reader(bytes, offset);        \
        if (!value_) {                              \
            return std::unexpected(value_.error()); \
        }                                           \
        target = *value_;                           \
    } while (false)
    PN_READ(h.start_code, read_u32_be, 0);
    PN_READ(h.header_word_4, read_u32_le, 4);
    PN_READ(h.header_len, read_u32_le, 8);
    PN_READ(h.payload_len, read_u32_le, 12);
    PN_READ(h.signature_len, read_u32_le, 16);
    PN_READ(h.header_byte_20, read_u8, 20);
    PN_READ(h.header_u16_21, read_u16_le, 21);
    PN_READ(h.header_byte_23, read_u8, 23);
    PN_READ(h.checksum_alg, read_u8, 24);
    if (h.checksum_alg > 3) {
        return std::unexpected(fmt::format("unknown checksum algorithm: 0x{:02X}", h.checksum_alg));
    }
    // The checksum starts at 25, so algorithms 0 to 3 give checksums of 32, 64, 48 and 64 bytes.
    // Example: with algorithm 0 the checksum ends at 57, the word after it at 61 and the 64-byte
    // CID at 125, so at least 125 bytes are needed.
    constexpr std::array<std::size_t, 4> kChecksumEnd = {57, 89, 73, 89};
    const std::size_t t = kChecksumEnd[h.checksum_alg];
    if (bytes.size() < t) {
        return std::unexpected(
            fmt::format("data too short for payload checksum: {} < {}", bytes.size(), t));
    }
    h.payload_checksum = copy_range(bytes, 25, t);
    PN_READ(h.post_checksum_word, read_u32_le, t);
#undef PN_READ
    // t + 68 covers the four-byte word at t and the 64-byte CID after it.
    if (bytes.size() < t + 68) {
        return std::unexpected(
            fmt::format("data too short for CID: {} < {}", bytes.size(), t + 68));
    }
    h.cid = copy_range(bytes, t + 4, t + 68);
    return h;
}

std::expected<ParsedContainer, std::string> parse_container(bytes::ByteView bytes) {
    const std::size_t len = bytes.size();
    // Sixteen bytes cover the start code and the lengths at offsets 8 and 12, so the unchecked
    // reads below cannot fail.
    if (len < 16) {
        return std::unexpected(fmt::format("container too short: {} bytes", len));
    }
    const std::uint32_t start_code = be32(bytes, 0);
    if (start_code != kContainerStartCode) {
        return std::unexpected(fmt::format("invalid start code: 0x{:08X} (expected 0x{:08X} SEC)",
                                           start_code, kContainerStartCode));
    }
    const std::uint64_t header_len = *read_u32_le(bytes, 8);
    const std::uint64_t payload_len = *read_u32_le(bytes, 12);
    // parse_container_header then applies its own length checks up to the end of the CID,
    // independent of header_len.
    if (len < header_len) {
        return std::unexpected(fmt::format("data too short for header: {} < {}", len, header_len));
    }
    auto header = parse_container_header(bytes);
    if (!header) {
        return std::unexpected(std::move(header.error()));
    }
    // Both sums fit 64 bits: each term is at most 2^32 - 1.
    const std::uint64_t payload_end = header_len + payload_len;
    // Example: header_len 128, payload_len 64 and signature_len 256 put the payload at 128..192
    // and the signature at 192..448, so at least 448 bytes are needed. Any bytes after that appear
    // only in raw.
    if (len < payload_end) {
        return std::unexpected(
            fmt::format("data too short for payload: {} < {}", len, payload_end));
    }
    const std::uint64_t signature_end = payload_end + header->signature_len;
    if (len < signature_end) {
        return std::unexpected(
            fmt::format("data too short for signature: {} < {}", len, signature_end));
    }
    ParsedContainer out;
    out.header = std::move(*header);
    out.payload = copy_range(bytes, header_len, payload_end);
    out.signature = copy_range(bytes, payload_end, signature_end);
    // raw keeps the whole input; signature verification hashes its first header_len + payload_len
    // bytes.
    out.raw.assign(bytes.begin(), bytes.end());
    return out;
}

// Each field is a two-byte big-endian length followed by that many bytes. Its kind comes from its
// position, not from a tag in the data. Example: 00 02 AA BB 00 00 gives field 0 with two bytes
// and field 1 empty. A single leftover byte ends the loop without an error.
std::expected<std::vector<ContainerField>, std::string> parse_fields(bytes::ByteView area) {
    std::vector<ContainerField> fields;
    const std::size_t m = area.size();
    std::size_t p = 0;
    std::uint64_t i = 0;
    while (m - p >= 2) {
        const auto declared = static_cast<std::uint16_t>(area[p] << 8 | area[p + 1]);
        // The loop guarantees p + 2 <= m, so this subtraction cannot underflow.
        const std::size_t available = m - (p + 2);
        if (declared > available) {
            return std::unexpected(
                fmt::format("truncated TLV field {}: declared {} bytes, only {} available", i,
                            declared, available));
        }
        ContainerField field;
        field.kind = FieldKind::from_position(i);
        field.data = bytes::SecureBytes(area.subspan(p + 2, declared));
        field.index = i;
        field.declared_len = declared;
        fields.push_back(std::move(field));
        p += 2 + std::size_t{declared};
        ++i;
    }
    return fields;
}

std::expected<ContainerPayload, std::string> decrypt_payload(
    bytes::ByteView ciphertext, std::span<const std::uint8_t, 32> key) {
    // Padding is turned off below, so the ciphertext must be whole 16-byte blocks and the
    // plaintext has exactly its length.
    if (ciphertext.size() % 16 != 0) {
        return std::unexpected(
            std::string("AES-256-CBC decrypt failed: AES-256-CBC decrypt: Unpad Error"));
    }
    // The key copy and the plaintext wipe themselves; freeing the context clears the expanded key.
    const ContainerKey key_copy(key);
    const std::array<std::uint8_t, 16> iv{};
    bytes::SecureBytes plain(ciphertext.size());
    {
        const CipherCtx ctx(::EVP_CIPHER_CTX_new());
        if (!ctx ||
            ::EVP_DecryptInit_ex(ctx.get(), ::EVP_aes_256_cbc(), nullptr, key_copy.data(),
                                 iv.data()) != 1 ||
            ::EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
            return std::unexpected(std::string("AES-256-CBC decrypt failed: cipher set-up"));
        }
        // Chunks of at most 1 MiB keep each length within int. With padding off, every chunk
        // decrypts to the same number of bytes, which the out_len check enforces, so plain is
        // filled at the same offsets.
        std::size_t done = 0;
        while (done < ciphertext.size()) {
            const std::size_t chunk = std::min(kCipherChunk, ciphertext.size() - done);
            int out_len = 0;
            if (::EVP_DecryptUpdate(ctx.get(), plain.data() + done, &out_len,
                                    ciphertext.data() + done, static_cast<int>(chunk)) != 1 ||
                static_cast<std::size_t>(out_len) != chunk) {
                return std::unexpected(std::string("AES-256-CBC decrypt failed: cipher update"));
            }
            done += chunk;
        }
        int final_len = 0;
        std::array<std::uint8_t, 16> tail{};
        // With padding off and whole blocks, the final call must emit nothing; tail only catches
        // any stray output.
        if (::EVP_DecryptFinal_ex(ctx.get(), tail.data(), &final_len) != 1 || final_len != 0) {
            return std::unexpected(std::string("AES-256-CBC decrypt failed: cipher final"));
        }
    }

    const std::size_t n = plain.size();
    // The 20-byte payload header is five big-endian words: the start code, three words, and the
    // TLV area length.
    if (n < 20) {
        return std::unexpected(fmt::format("payload too short: {} bytes (min 20)", n));
    }
    const bytes::ByteView pt = plain.view();
    ContainerPayload out;
    out.start_code = be32(pt, 0);
    if (out.start_code != kPayloadStartCode) {
        return std::unexpected(fmt::format("invalid payload start code: 0x{:08X}", out.start_code));
    }
    out.payload_word_4 = be32(pt, 4);
    out.payload_word_8 = be32(pt, 8);
    out.payload_word_12 = be32(pt, 12);
    out.tlv_len = be32(pt, 16);
    // Computed in 64 bits, so a tlv_len near 2^32 cannot wrap. Bytes after the TLV area become the
    // trailer, which may be empty.
    const std::uint64_t tlv_end = 20 + std::uint64_t{out.tlv_len};
    if (n < tlv_end) {
        return std::unexpected(fmt::format("data too short for TLV: {} < {}", n, tlv_end));
    }
    auto fields = parse_fields(pt.subspan(20, out.tlv_len));
    if (!fields) {
        return std::unexpected(std::move(fields.error()));
    }
    out.fields = std::move(*fields);
    out.trailer = bytes::SecureBytes(pt.subspan(static_cast<std::size_t>(tlv_end)));
    return out;
}

std::expected<scp03::SessionKeys, std::string> extract_session_keys(
    std::span<const ContainerField> fields) {
    scp03::SessionKeys keys;
    // Each key is the first field of its kind and must be exactly 16 bytes. A missing field and
    // one of another length give the same error.
    const std::array<std::pair<FieldKind, bytes::Key16*>, 3> wanted = {{
        {FieldKind::Tag::SEnc, &keys.s_enc},
        {FieldKind::Tag::SMac, &keys.s_mac},
        {FieldKind::Tag::SRmac, &keys.s_rmac},
    }};
    for (const auto& [kind, slot] : wanted) {
        const auto it = std::find_if(fields.begin(), fields.end(),
                                     [&](const ContainerField& f) { return f.kind == kind; });
        if (it == fields.end() || it->data.size() != 16) {
            // `keys` wipes what it already holds when it goes out of scope.
            return std::unexpected(
                fmt::format("VOPA container missing {}", field_kind_label(kind)));
        }
        std::copy(it->data.begin(), it->data.end(), slot->begin());
    }
    return keys;
}

}  // namespace pn::station
