// Validation of a provisioned fob: the card exchange, the byte scan for the device key and the
// ECDSA P-256 check (OpenSSL).
#include "pn/station/validation.hpp"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstddef>
#include <memory>

#include "pn/bytes/codec.hpp"
#include "pn/log/log.hpp"
#include "pn/station/provision_attempt.hpp"
#include "pn/station/steps.hpp"
#include "pn/station/vopa_http.hpp"

namespace pn::station {
namespace {

// The validation logs where the factory transition does.
constexpr std::string_view kTarget = "pn_dev_station::factory_transition";

// The applet selected by read_fob_validation before any read. Unless the SELECT is answered with
// 90 00, no other command is sent.
constexpr std::array<std::uint8_t, 5> kDeviceAppletRid = {0xF0, 0x00, 0x00, 0x04, 0x21};
// Log names for the three certificate slots, in the same order as the index passed to
// read_certificate and the `certs` array in read_fob_validation.
constexpr std::array<std::string_view, 3> kCertLabels = {"PN", "ICA", "CMS"};

using transport::CommandApdu;
using transport::PcscTransport;
using transport::ResponseApdu;

// Compares both status bytes at once. Used for the 90 00 checks after SELECT, GET DATA and GENERAL
// AUTHENTICATE.
bool sw_is(const ResponseApdu& response, std::uint8_t sw1, std::uint8_t sw2) {
    return response.sw.to_bytes() == std::pair<std::uint8_t, std::uint8_t>{sw1, sw2};
}

// Wraps the two status bytes of a refused command, as received, together with the command's name.
CertReadError rejected(std::string command, const ResponseApdu& response) {
    const auto [sw1, sw2] = response.sw.to_bytes();
    return CertReadError::command(StepError::card_rejected(std::move(command), sw1, sw2));
}

// Used only to name the object in validate_get_data's log line; any other P2 is logged as data.
std::string_view data_object_name(std::uint8_t p2) {
    switch (p2) {
        case 0x0A:
            return "DESN";
        case 0x09:
            return "SPID";
        default:
            return "data";
    }
}

// Absent values log as zero bytes, so a failed read and an empty one look the same in the summary
// lines.
std::size_t length_of(const std::optional<bytes::Bytes>& bytes) {
    return bytes ? bytes->size() : 0;
}

// GENERAL AUTHENTICATE over a fresh challenge, checked against the device certificate. Returns
// nothing when the signature verified, else the detail.
std::optional<std::string> check_signature(const PcscTransport& transport,
                                           const std::optional<bytes::Bytes>& pn_cert) {
    // Without the certificate there is no key to check against, so no challenge is sent to the
    // card at all.
    if (!pn_cert) {
        PN_WARN(kTarget, "Validate: no device cert read — cannot verify signature");
        return "no device cert read";
    }
    PN_INFO(kTarget, "Validate: device cert {} bytes, running GA", pn_cert->size());
    GaChallenge challenge{};
    // A fresh random challenge each time; if the generator fails, the card is never asked to sign.
    if (::RAND_bytes(challenge.data(), static_cast<int>(challenge.size())) != 1) {
        return "entropy failed";
    }
    // A fixed four-byte lead, then the 32-byte challenge, then two closing bytes; only the
    // challenge varies between calls.
    bytes::Bytes data = {0x7C, 0x24, 0x81, 0x20};
    data.insert(data.end(), challenge.begin(), challenge.end());
    data.insert(data.end(), {0x82, 0x00});
    const auto answer =
        transport.transmit(CommandApdu(0x00, 0x87, 0x11, 0x9E).with_data(data).with_le(0));
    if (!answer) {
        return fmt::format("GA transport: {}", answer.error().display());
    }
    if (!sw_is(*answer, 0x90, 0x00)) {
        const auto [sw1, sw2] = answer->sw.to_bytes();
        return fmt::format("GA SW={:02X}{:02X}", sw1, sw2);
    }
    const auto& r = answer->data;
    PN_DEBUG(kTarget, "[GA] response OK, {} data bytes: {}", r.size(), bytes::to_hex(r));
    // The answer must hold 4 lead bytes plus a 64-byte signature. Three of the lead bytes are
    // checked, and anything after byte 68 is ignored.
    if (r.size() < 68 || r[0] != 0x7C || r[2] != 0x82 || r[3] != 0x40) {
        return fmt::format("GA parse failed: {} bytes: {}", r.size(), bytes::to_hex(r));
    }
    // r and s are taken raw, 32 bytes each, from offsets 4 to 67.
    const std::span<const std::uint8_t, 64> signature(r.data() + 4, 64);
    const bool valid = verify_ga_signature(*pn_cert, challenge, signature);
    PN_DEBUG(kTarget, "[GA] ECDSA verify result: {}", valid);
    if (!valid) {
        return "ECDSA verify failed";
    }
    // nullopt means verified; read_fob_validation turns that into signature_valid = true.
    return std::nullopt;
}

// Order of the P-256 group (FIPS 186-4, D.1.2.3).
constexpr std::array<std::uint8_t, 32> kP256Order = {
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17, 0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};

// An uncompressed P-256 point: one format byte and two 32-byte coordinates.
constexpr std::size_t kPointLen = 65;
// Bytes that must follow the start of the point header: the key ends before the last byte.
constexpr std::size_t kTailWindow = 68;

// 1 <= value < n, without data-dependent branches.
bool in_scalar_range(std::span<const std::uint8_t, 32> value) {
    // Bytes are big-endian, so the loop runs from the last, least significant byte to the first. A
    // negative diff wraps and sets bit 8, which becomes the borrow. For value == n every
    // difference is 0 and no borrow remains, so the result is false. For n - 1 the last byte gives
    // 0x50 - 0x51, and the borrow carries through the equal higher bytes, so the result is true.
    // Zero fails through `any`.
    unsigned borrow = 0;  // value - n: a final borrow means value < n
    unsigned any = 0;
    for (std::size_t i = 32; i-- > 0;) {
        const unsigned diff = static_cast<unsigned>(value[i]) - kP256Order[i] - borrow;
        borrow = (diff >> 8) & 1U;
        any |= value[i];
    }
    return (borrow & static_cast<unsigned>(any != 0)) != 0;
}

// These deleters let unique_ptr free each OpenSSL object on every early return below.
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { ::EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const { ::EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* p) const { ::EVP_MD_CTX_free(p); }
};
struct SigFree {
    void operator()(ECDSA_SIG* p) const { ::ECDSA_SIG_free(p); }
};
struct BnFree {
    void operator()(BIGNUM* p) const { ::BN_free(p); }
};
struct ParamBldFree {
    void operator()(OSSL_PARAM_BLD* p) const { ::OSSL_PARAM_BLD_free(p); }
};
struct ParamFree {
    void operator()(OSSL_PARAM* p) const { ::OSSL_PARAM_free(p); }
};

// The P-256 public key of an uncompressed point, checked to lie on the curve.
std::unique_ptr<EVP_PKEY, PkeyFree> p256_public_key(
    std::span<const std::uint8_t, kPointLen> point) {
    // Builds the key from parameters naming the group and the raw point. Any failing OpenSSL step
    // returns nullptr, and the unique_ptrs free whatever was made so far.
    const std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(::OSSL_PARAM_BLD_new());
    if (!bld ||
        ::OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) !=
            1 ||
        ::OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                           point.size()) != 1) {
        return nullptr;
    }
    const std::unique_ptr<OSSL_PARAM, ParamFree> params(::OSSL_PARAM_BLD_to_param(bld.get()));
    const std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(
        ::EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!params || !ctx || ::EVP_PKEY_fromdata_init(ctx.get()) != 1) {
        return nullptr;
    }
    EVP_PKEY* raw = nullptr;
    if (::EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
        return nullptr;
    }
    std::unique_ptr<EVP_PKEY, PkeyFree> key(raw);
    const std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> check(
        ::EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    // The quick public check rejects points that are not on the curve, so verify_ga_signature
    // never verifies against such a key.
    if (!check || ::EVP_PKEY_public_check_quick(check.get()) != 1) {
        return nullptr;
    }
    return key;
}

// The raw r || s as the DER form OpenSSL verifies.
std::optional<bytes::Bytes> der_signature(std::span<const std::uint8_t, 64> signature) {
    std::unique_ptr<BIGNUM, BnFree> r(::BN_bin2bn(signature.data(), 32, nullptr));
    std::unique_ptr<BIGNUM, BnFree> s(::BN_bin2bn(signature.data() + 32, 32, nullptr));
    std::unique_ptr<ECDSA_SIG, SigFree> sig(::ECDSA_SIG_new());
    // ECDSA_SIG_set0 takes ownership of r and s only on success, which is why they are released
    // only after it returned 1. On failure the unique_ptrs still free them.
    if (!r || !s || !sig || ::ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) {
        return std::nullopt;
    }
    (void)r.release();  // owned by sig now
    (void)s.release();
    // i2d_ECDSA_SIG is called twice: first with a null output to learn the DER length, then to
    // write into a buffer of that size. The second call advances `out`, so the buffer start stays
    // in `der`.
    const int len = ::i2d_ECDSA_SIG(sig.get(), nullptr);
    if (len <= 0) {
        return std::nullopt;
    }
    bytes::Bytes der(static_cast<std::size_t>(len));
    unsigned char* out = der.data();
    if (::i2d_ECDSA_SIG(sig.get(), &out) != len) {
        return std::nullopt;
    }
    return der;
}

}  // namespace

// Scans for the curve OID first, then for the point header after it. Returns the offset of the
// point, three bytes past the header match, or nullopt when either is missing.
std::optional<std::size_t> find_ga_public_key(bytes::ByteView certificate) {
    const std::size_t len = certificate.size();
    // o + 10 < L - 68 and p < L - 68, written so that nothing is subtracted from a short length.
    const auto before_tail = [len](std::size_t offset) { return offset + kTailWindow < len; };
    std::optional<std::size_t> oid_at;
    // For a 100-byte certificate, p + 68 < 100 limits p to 31, so the point at bytes 34 to 98 ends
    // before the last byte. The OID search stops where its match would reach into that tail.
    for (std::size_t o = 0; before_tail(o + kP256CurveOid.size()); ++o) {
        if (std::equal(kP256CurveOid.begin(), kP256CurveOid.end(),
                       certificate.begin() + static_cast<std::ptrdiff_t>(o))) {
            oid_at = o;
            break;
        }
    }
    if (!oid_at) {
        return std::nullopt;
    }
    // The header is searched only after the OID, so an earlier run of matching bytes is never
    // taken as the key.
    for (std::size_t p = *oid_at + kP256CurveOid.size(); before_tail(p); ++p) {
        if (std::equal(kEcPointHeader.begin(), kEcPointHeader.end(),
                       certificate.begin() + static_cast<std::ptrdiff_t>(p))) {
            return p + 3;
        }
    }
    return std::nullopt;
}

bool verify_ga_signature(bytes::ByteView certificate, std::span<const std::uint8_t, 32> challenge,
                         std::span<const std::uint8_t, 64> signature) {
    // find_ga_public_key would fail for input this short anyway; this returns before scanning.
    if (certificate.size() <= 15) {
        return false;
    }
    const auto point_at = find_ga_public_key(certificate);
    if (!point_at) {
        return false;
    }
    // The 65 bytes lie inside the certificate, because find_ga_public_key only returns offsets
    // whose whole point ends before the last byte.
    const auto key = p256_public_key(certificate.subspan(*point_at).first<kPointLen>());
    if (!key) {
        return false;
    }
    // Both r and s must lie in 1..n-1 before OpenSSL sees them.
    const bool r_ok = in_scalar_range(signature.first<32>());
    const bool s_ok = in_scalar_range(signature.last<32>());
    if (!(r_ok && s_ok)) {
        return false;
    }
    const auto der = der_signature(signature);
    const std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(::EVP_MD_CTX_new());
    // The digest is SHA-256 over the 32 challenge bytes themselves, with the card's key.
    if (!der || !md ||
        ::EVP_DigestVerifyInit(md.get(), nullptr, ::EVP_sha256(), nullptr, key.get()) != 1) {
        return false;
    }
    // EVP_DigestVerify returns 1 only for a valid signature; 0 and negative error values both map
    // to false.
    return ::EVP_DigestVerify(md.get(), der->data(), der->size(), challenge.data(),
                              challenge.size()) == 1;
}

std::string CertReadError::display() const {
    struct Text {
        std::string operator()(const StepError& e) const { return e.display(); }
        std::string operator()(const transport::TransportError& e) const {
            return fmt::format("transport: {}", e.display());
        }
        std::string operator()(std::uint32_t limit) const {
            return fmt::format("GET-RESPONSE chaining loop exceeded {} iterations", limit);
        }
    };
    return std::visit(Text{}, payload_);
}

std::expected<bytes::Bytes, CertReadError> read_certificate(const PcscTransport& transport,
                                                            std::uint8_t index) {
    // The last data byte selects the slot as index + 1, so indices 0, 1 and 2 ask for slots 1, 2
    // and 3.
    const CommandApdu command =
        CommandApdu(0x00, 0xCB, 0x3F, 0xFF)
            .with_data(std::array<std::uint8_t, 5>{0x5C, 0x03, 0x5F, 0xC1,
                                                   static_cast<std::uint8_t>(index + 1)})
            .with_le(0);
    auto answer = transport.transmit(command);
    if (!answer) {
        return std::unexpected(CertReadError::transport(std::move(answer.error())));
    }
    bytes::Bytes gathered = std::move(answer->data);
    // The first answer counts as one, and the limit is checked before each answer is inspected. At
    // most kCertChainLimit answers are therefore handled before chain_limit is returned.
    std::uint32_t answers = 1;
    for (;;) {
        if (answers > kCertChainLimit) {
            return std::unexpected(CertReadError::chain_limit(kCertChainLimit));
        }
        const auto [sw1, sw2] = answer->sw.to_bytes();
        // With 61, GET RESPONSE fetches the next part, which is appended to what came before.
        if (sw1 == 0x61) {
            answer = transport.transmit(CommandApdu(0x00, 0xC0, 0x00, 0x00).with_le(0));
            if (!answer) {
                return std::unexpected(CertReadError::transport(std::move(answer.error())));
            }
            gathered.insert(gathered.end(), answer->data.begin(), answer->data.end());
        } else if (sw1 == 0x6C) {
            answer = transport.transmit(command.with_le(sw2));
            if (!answer) {
                return std::unexpected(CertReadError::transport(std::move(answer.error())));
            }
            gathered = std::move(answer->data);
        } else if (sw1 == 0x90 && sw2 == 0x00) {
            return gathered;
        } else {
            return std::unexpected(rejected("GET CERTIFICATE", *answer));
        }
        ++answers;
    }
}

std::expected<bytes::Bytes, CertReadError> validate_get_data(const PcscTransport& transport,
                                                             std::uint8_t p2) {
    // Unlike read_certificate, there is at most one resend for 6C and no GET RESPONSE chaining, so
    // a 61 status ends as a rejection.
    const CommandApdu command = CommandApdu(0x00, 0xCA, 0x00, p2).with_le(0);
    auto answer = transport.transmit(command);
    if (!answer) {
        return std::unexpected(CertReadError::transport(std::move(answer.error())));
    }
    const auto [sw1, sw2] = answer->sw.to_bytes();
    PN_INFO(kTarget, "Validate: GET DATA {} (P2={:02X}) SW {:02X}{:02X}, {} bytes",
            data_object_name(p2), p2, sw1, sw2, answer->data.size());
    if (sw1 == 0x6C) {
        answer = transport.transmit(command.with_le(sw2));
        if (!answer) {
            return std::unexpected(CertReadError::transport(std::move(answer.error())));
        }
    }
    if (!sw_is(*answer, 0x90, 0x00)) {
        return std::unexpected(rejected("GET DATA", *answer));
    }
    return std::move(answer->data);
}

std::expected<ValidationResult, CertReadError> read_fob_validation(PcscTransport& transport) {
    // A failed SELECT ends validation with an error instead of a partial result.
    const auto selected = transport.transmit(CommandApdu::select(kDeviceAppletRid));
    if (!selected) {
        return std::unexpected(CertReadError::transport(selected.error()));
    }
    const auto [sel1, sel2] = selected->sw.to_bytes();
    PN_INFO(kTarget, "Validate: SELECT PN SW {:02X}{:02X}, {} data bytes", sel1, sel2,
            selected->data.size());
    if (!sw_is(*selected, 0x90, 0x00)) {
        return std::unexpected(rejected("SELECT PN", *selected));
    }

    ValidationResult result;
    std::array<std::optional<bytes::Bytes>*, 3> certs = {&result.pn_cert, &result.ica_cert,
                                                         &result.cms_cert};
    // A failed certificate read is logged and leaves that slot empty, and validation goes on. Only
    // the PN slot feeds the signature check.
    for (std::uint8_t i = 0; i < certs.size(); ++i) {
        auto cert = read_certificate(transport, i);
        if (cert) {
            PN_INFO(kTarget, "Validate: {} cert read {} bytes", kCertLabels[i], cert->size());
            *certs[i] = std::move(*cert);
        } else {
            PN_WARN(kTarget, "Validate: {} cert read failed: {}", kCertLabels[i],
                    cert.error().display());
        }
    }
    PN_INFO(kTarget, "Validate: certs read: PN={}, ICA={}, CMS={}", length_of(result.pn_cert),
            length_of(result.ica_cert), length_of(result.cms_cert));

    // A GET DATA failure is not logged apart from the zero-length summary, and leaves desn or spid
    // absent.
    if (auto desn = validate_get_data(transport, 0x0A)) {
        result.desn = std::move(*desn);
    }
    PN_INFO(kTarget, "Validate: DESN read: {} bytes", length_of(result.desn));
    if (auto spid = validate_get_data(transport, 0x09)) {
        result.spid = std::move(*spid);
    }
    PN_INFO(kTarget, "Validate: SPID read: {} bytes", length_of(result.spid));

    // The detail doubles as the verdict: present means the signature did not verify.
    result.signature_detail = check_signature(transport, result.pn_cert);
    result.signature_valid = !result.signature_detail.has_value();
    return result;
}

// Records the step in `steps`, reconnects, checks that the job is still current and, when own_fob
// is given, that the same fob is present, then reads and verifies. Each failure marks the step
// failed except the superseded case.
ValidationOutcome validate_fob(std::string_view reader, StepWriter& steps,
                               std::shared_ptr<transport::PcscApi> api, const OwnFob* own_fob) {
    steps.heading(kValidationHeading);
    steps.begin(kValidationStep);
    auto transport = connect_with_retries(reader, std::move(api));
    if (!transport) {
        steps.fail(kValidationStep, "reconnect failed");
        return ValidationOutcome{{}, {}, "Validation reconnect failed"};
    }
    // The tries take about half a second: a fob swapped in meanwhile is the one connected now,
    // and it is not this job's to command.
    if (steps.stopped()) {
        // The step is left as begun, without a failure mark, and nothing is sent to the card.
        return ValidationOutcome{{}, {}, std::string(kSupersededText)};
    }
    if (own_fob) {
        // Confirmation comes before any card command, so a different fob under the same reader is
        // never selected or read by this job.
        if (auto same = own_fob->confirm(*transport); !same) {
            steps.fail(kValidationStep, same.error());
            return ValidationOutcome{{}, {}, fmt::format("Validation error: {}", same.error())};
        }
    }
    // The connection closes when `transport` goes out of scope, however the exchange ended.
    const auto result = read_fob_validation(*transport);
    if (!result) {
        const std::string text = result.error().display();
        steps.fail(kValidationStep, text);
        return ValidationOutcome{{}, {}, fmt::format("Validation error: {}", text)};
    }
    ValidationOutcome outcome;
    // An absent DESN or SPID becomes an empty string, and bytes that are not UTF-8 are replaced
    // rather than failing.
    outcome.desn = result->desn ? bytes::utf8_lossy(*result->desn) : std::string();
    outcome.spid = result->spid ? bytes::utf8_lossy(*result->spid) : std::string();
    if (result->signature_valid) {
        steps.done(kValidationStep);
    } else {
        steps.fail(kValidationStep, "signature invalid");
        // signature_detail always holds a value when signature_valid is false, since one is
        // derived from the other; value_or only satisfies the type.
        outcome.failure =
            fmt::format("Validation failed: {}", result->signature_detail.value_or(""));
    }
    return outcome;
}

}  // namespace pn::station
