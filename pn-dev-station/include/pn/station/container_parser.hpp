// The key service's crypto containers: the container key derived from the seed, the container's
// byte format, the decryption of its payload into typed fields, and the check of its signature.
// Every operation is a pure function; failures are returned as the texts the operator sees.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pn/bytes/bytes.hpp"
#include "pn/bytes/secure.hpp"
#include "pn/scp03/channel.hpp"

namespace pn::station {

using ContainerKey = bytes::SecureArray<32>;
using DerivationConstant = bytes::SecureArray<16>;

// The 32-byte container key from the seed text (Base64 of 32 hex digits) and the derivation
// constant shared with the key service. Fails with "base64 decode seed: {}", "seed is not valid
// UTF-8 after base64 decode", "seed hex must be 32 chars, got {}", "expected 32 hex chars, got
// {}" or "hex decode error at pos {}: invalid digit found in string". All scratch is wiped.
std::expected<ContainerKey, std::string> derive_seed_keys(std::string_view seed_text,
                                                          const DerivationConstant& constant);

// ---- Container format ----------------------------------------------------------------------

inline constexpr std::uint32_t kContainerStartCode = 0x53454301;  // "SEC" 01
inline constexpr std::uint32_t kPayloadStartCode = 0x50415901;    // "PAY" 01

struct ContainerHeader {
    std::uint32_t start_code = 0;
    std::uint32_t header_word_4 = 0;
    std::uint32_t header_len = 0;
    std::uint32_t payload_len = 0;
    std::uint32_t signature_len = 0;
    std::uint8_t header_byte_20 = 0;
    std::uint16_t header_u16_21 = 0;
    std::uint8_t header_byte_23 = 0;
    std::uint8_t checksum_alg = 0;
    bytes::Bytes payload_checksum;  // 32, 48 or 64 bytes
    std::uint32_t post_checksum_word = 0;
    bytes::Bytes cid;  // 64 bytes
};

struct ParsedContainer {
    ContainerHeader header;
    bytes::Bytes payload;    // ciphertext, header_len .. header_len + payload_len
    bytes::Bytes signature;  // signature_len bytes after the payload
    bytes::Bytes raw;        // the whole input, trailing bytes included
};

// The kind of a payload field is its position; positions from 13 on are Unknown(position).
class FieldKind {
  public:
    enum class Tag : std::uint8_t {
        Uid,
        Desn,
        Spid,
        Authenticated,
        SEnc,
        SMac,
        SRmac,
        HostCrypto,
        FobPrivKey,
        FobPubCert,
        Irk,
        DraNfcIca,
        DraNfcRoot,
        Unknown,
    };

    // Implicit so that `field.kind == FieldKind::Tag::SEnc` reads naturally.
    constexpr FieldKind(Tag tag)
        : tag_(tag), position_(static_cast<std::uint64_t>(tag)) {}  // NOLINT
    static constexpr FieldKind from_position(std::uint64_t position) {
        FieldKind kind(position < kUnknownFrom ? static_cast<Tag>(position) : Tag::Unknown);
        kind.position_ = position;
        return kind;
    }

    constexpr Tag tag() const { return tag_; }
    // For Unknown the field's own position; for a named kind its fixed position.
    constexpr std::uint64_t position() const { return position_; }

    // Unknown kinds compare equal whatever their position.
    friend constexpr bool operator==(FieldKind a, FieldKind b) { return a.tag_ == b.tag_; }

    static constexpr std::uint64_t kUnknownFrom = 13;

  private:
    Tag tag_;
    std::uint64_t position_;
};

// "UID", "DESN", ... "DRA-NFC-ROOT"; "Unknown" for every Unknown position.
std::string_view field_kind_label(FieldKind kind);

struct ContainerField {
    FieldKind kind = FieldKind::Tag::Unknown;
    bytes::SecureBytes data;  // may hold keys: wiped when released
    std::uint64_t index = 0;
    std::uint16_t declared_len = 0;
};

struct ContainerPayload {
    std::vector<ContainerField> fields;
    bytes::SecureBytes trailer;
    std::uint32_t start_code = kPayloadStartCode;
    std::uint32_t payload_word_4 = 0;
    std::uint32_t payload_word_8 = 0;
    std::uint32_t payload_word_12 = 0;
    std::uint32_t tlv_len = 0;
};

// Splits the received bytes. Fails with "container too short: {} bytes", "invalid start code:
// 0x{:08X} (expected 0x53454301 SEC)", "data too short for header/payload/signature: {} < {}" or a
// header error ("data too short for u32 at offset {}", "unknown checksum algorithm: 0x{:02X}",
// ...).
std::expected<ParsedContainer, std::string> parse_container(bytes::ByteView bytes);

// The fixed header alone (used by parse_container).
std::expected<ContainerHeader, std::string> parse_container_header(bytes::ByteView bytes);

// AES-256-CBC with a zero IV and no padding removal, then the payload header and its fields.
// Fails with "AES-256-CBC decrypt failed: AES-256-CBC decrypt: Unpad Error" (length not a
// multiple of 16), "payload too short: {} bytes (min 20)", "invalid payload start code: 0x{:08X}",
// "data too short for TLV: {} < {}" or a field error. The plaintext is wiped before returning.
std::expected<ContainerPayload, std::string> decrypt_payload(bytes::ByteView ciphertext,
                                                             std::span<const std::uint8_t, 32> key);

// The field area: 2-byte big-endian length, then data, repeated. Fails with
// "truncated TLV field {}: declared {} bytes, only {} available".
std::expected<std::vector<ContainerField>, std::string> parse_fields(bytes::ByteView area);

// The first S-ENC, S-MAC and S-RMAC fields, each exactly 16 bytes, or "VOPA container missing {}"
// with the label of the first kind that is absent or of another length.
std::expected<scp03::SessionKeys, std::string> extract_session_keys(
    std::span<const ContainerField> fields);

// ---- Signature check -----------------------------------------------------------------------

// Accepts the container when its signature, under the RSA key of the PEM text (a
// SubjectPublicKeyInfo), is a PKCS#1 v1.5 SHA-256 signature (or the bare digest) of the bytes up
// to the signature. Every rejection is an error text ("Container signature is empty — cannot
// verify", "parse PEM: {}", the key walk's texts, "RSA mismatch: dec[0..16]={} hash={}", ...).
std::expected<void, std::string> verify_container_signature(const ParsedContainer& container,
                                                            std::string_view pem_text);

// A DER length at `pos` (advanced past it). Fails with "unexpected end of ASN.1" (pos at or past
// the end), "ASN.1 length truncated" (length bytes missing) or "ASN.1 length too large" (more
// than eight length bytes, which would not fit 64 bits).
std::expected<std::uint64_t, std::string> read_der_length(bytes::ByteView der, std::size_t& pos);

// The RSA key's two integers as found in a DER SubjectPublicKeyInfo; views into the input.
struct RsaPublicKeyDer {
    bytes::ByteView modulus;   // as encoded, a leading 00 included
    bytes::ByteView exponent;  // as encoded
};

// The walk over the decoded key file. Every offset is bounds-checked; fails with the walk's
// error texts ("expected AlgorithmIdentifier SEQUENCE", "expected BIT STRING tag", ...).
std::expected<RsaPublicKeyDer, std::string> read_rsa_public_key_der(bytes::ByteView der);

// The PEM text's one block, checked to be a single canonical DER SEQUENCE filling the body.
// Fails with the decoder's text (without the "parse PEM: " prefix).
std::expected<bytes::Bytes, std::string> decode_pem_der(std::string_view pem_text);

// One "{:02X}" text per byte.
std::vector<std::string> hex_byte_list(bytes::ByteView bytes);

}  // namespace pn::station
