// The GENERAL AUTHENTICATE check. The first input byte picks the part:
// - even: the device-key scan and the signature check on their own (challenge 32 bytes,
//   signature 64 bytes, then the certificate); the scan is compared with a plain reference
//   search, and a signature can verify only where a key was found;
// - odd: the whole validation exchange on a scripted card, whose own answers carry a device
//   certificate and a signature over the station's challenge by a key made for this run, so
//   that the answer's framing is fuzzed around a signature that verifies. A model of the
//   exchange gives the outcome the station must report.
#include <fmt/format.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pn/bytes/codec.hpp"
#include "pn/station/steps.hpp"
#include "pn/station/validation.hpp"
#include "scripted_card.hpp"
#include "validation_model.hpp"

namespace {

using pn::bytes::Bytes;
using pn::bytes::ByteView;
using pn::fuzz::require;
using pn::fuzz::starts_with;

// The scan as plainly stated: the first curve identifier at o with o + 10 < L - 68, then the
// first point header at p with o + 10 <= p < L - 68.
std::optional<std::size_t> reference_scan(ByteView cert) {
    const auto length = static_cast<std::ptrdiff_t>(cert.size());
    const auto& oid = pn::station::kP256CurveOid;
    const auto& header = pn::station::kEcPointHeader;
    for (std::ptrdiff_t o = 0; o + 10 < length - 68; ++o) {
        if (std::equal(oid.begin(), oid.end(), cert.begin() + o)) {
            for (std::ptrdiff_t p = o + 10; p < length - 68; ++p) {
                if (std::equal(header.begin(), header.end(), cert.begin() + p)) {
                    return static_cast<std::size_t>(p + 3);
                }
            }
            return std::nullopt;
        }
    }
    return std::nullopt;
}

struct Signer {
    std::unique_ptr<EVP_PKEY, decltype(&::EVP_PKEY_free)> key{
        ::EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), &::EVP_PKEY_free};
    Bytes certificate;

    Signer() {
        std::array<std::uint8_t, 65> point{};
        std::size_t len = 0;
        require(key &&
                ::EVP_PKEY_get_octet_string_param(key.get(), "encoded-pub-key", point.data(),
                                                  point.size(), &len) == 1 &&
                len == point.size());
        // Enough of a certificate for the scan: no certificate is parsed.
        certificate = {0x30, 0x81, 0x80, 0x30, 0x13, 0x06, 0x07,
                       0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
        certificate.insert(certificate.end(), pn::station::kP256CurveOid.begin(),
                           pn::station::kP256CurveOid.end());
        certificate.insert(certificate.end(), {0x03, 0x42, 0x00});
        certificate.insert(certificate.end(), point.begin(), point.end());
        certificate.insert(certificate.end(), {0xA3, 0x00});
    }

    // r || s over SHA-256(challenge).
    Bytes sign(ByteView challenge) const {
        const std::unique_ptr<EVP_MD_CTX, decltype(&::EVP_MD_CTX_free)> md(::EVP_MD_CTX_new(),
                                                                           &::EVP_MD_CTX_free);
        std::array<std::uint8_t, 80> der{};
        std::size_t der_len = der.size();
        require(md &&
                ::EVP_DigestSignInit(md.get(), nullptr, ::EVP_sha256(), nullptr, key.get()) == 1 &&
                ::EVP_DigestSign(md.get(), der.data(), &der_len, challenge.data(),
                                 challenge.size()) == 1);
        const unsigned char* in = der.data();
        const std::unique_ptr<ECDSA_SIG, decltype(&::ECDSA_SIG_free)> sig(
            ::d2i_ECDSA_SIG(nullptr, &in, static_cast<long>(der_len)), &::ECDSA_SIG_free);
        require(sig != nullptr);
        Bytes raw(64);
        require(::BN_bn2binpad(::ECDSA_SIG_get0_r(sig.get()), raw.data(), 32) == 32 &&
                ::BN_bn2binpad(::ECDSA_SIG_get0_s(sig.get()), raw.data() + 32, 32) == 32);
        return raw;
    }
};

const Signer& signer() {
    static const Signer s;
    return s;
}

Bytes success(Bytes data) {
    data.insert(data.end(), {0x90, 0x00});
    return data;
}

// The scripted card's own answers: SELECT, the certificates, DESN/SPID and the signature.
std::optional<Bytes> canned(ByteView command) {
    if (starts_with(command, {0x00, 0xA4})) {
        return success({});
    }
    if (starts_with(command, {0x00, 0xCB})) {
        return success(signer().certificate);
    }
    if (starts_with(command, {0x00, 0xCA})) {
        return success({0x44, 0x45, 0x53, 0x4E});
    }
    // 00 87 11 9E 26 7C 24 81 20 <challenge> 82 00 00
    if (starts_with(command, {0x00, 0x87, 0x11, 0x9E, 0x26, 0x7C, 0x24, 0x81, 0x20}) &&
        command.size() >= 9 + 32) {
        Bytes answer = {0x7C, 0x42, 0x82, 0x40};
        const Bytes signature = signer().sign(command.subspan(9, 32));
        answer.insert(answer.end(), signature.begin(), signature.end());
        return success(std::move(answer));
    }
    return std::nullopt;
}

void check_alone(ByteView input) {
    if (input.size() < 96) {
        return;
    }
    const std::span<const std::uint8_t, 32> challenge(input.data(), 32);
    const std::span<const std::uint8_t, 64> signature(input.data() + 32, 64);
    const ByteView certificate = input.subspan(96);
    const auto found = pn::station::find_ga_public_key(certificate);
    require(found == reference_scan(certificate));
    if (found) {
        require(*found + 65 < certificate.size() && certificate[*found] == 0x04);
    }
    const bool valid = pn::station::verify_ga_signature(certificate, challenge, signature);
    require(!valid || found.has_value());
}

// Whether the signature verifies under the run's own key, by OpenSSL; nothing for another
// certificate than the run's own.
std::optional<bool> reference_verify(const Bytes& certificate, ByteView challenge,
                                     ByteView signature) {
    if (certificate != signer().certificate) {
        return std::nullopt;
    }
    const std::unique_ptr<ECDSA_SIG, decltype(&::ECDSA_SIG_free)> sig(::ECDSA_SIG_new(),
                                                                      &::ECDSA_SIG_free);
    BIGNUM* r = ::BN_bin2bn(signature.data(), 32, nullptr);
    BIGNUM* s = ::BN_bin2bn(signature.data() + 32, 32, nullptr);
    require(sig && r && s && ::ECDSA_SIG_set0(sig.get(), r, s) == 1);
    unsigned char* der = nullptr;
    const int der_len = ::i2d_ECDSA_SIG(sig.get(), &der);
    require(der_len > 0);
    const std::unique_ptr<EVP_MD_CTX, decltype(&::EVP_MD_CTX_free)> md(::EVP_MD_CTX_new(),
                                                                       &::EVP_MD_CTX_free);
    require(md && ::EVP_DigestVerifyInit(md.get(), nullptr, ::EVP_sha256(), nullptr,
                                         signer().key.get()) == 1);
    const int verified = ::EVP_DigestVerify(md.get(), der, static_cast<std::size_t>(der_len),
                                            challenge.data(), challenge.size());
    ::OPENSSL_free(der);
    return verified == 1;
}

std::string text_of(const pn::fuzz::ReadEnding& ending) {
    return ending.kind == pn::fuzz::ReadEnding::Kind::Data ? pn::bytes::utf8_lossy(ending.data)
                                                           : std::string();
}

// The outcome the exchange must have: replays the recorded exchanges through the model of the
// validation and compares texts.
void check_exchange(ByteView input) {
    const auto card = std::make_shared<pn::fuzz::ScriptedCard>(input, canned);
    pn::station::StepList steps;
    pn::station::StepWriter writer(steps);
    const auto outcome = pn::station::validate_fob(pn::fuzz::kScriptedReader, writer, card);
    (void)pn::station::snapshot_steps(steps);

    pn::fuzz::ExchangeReplay replay(card->exchanges());
    const std::string failure = outcome.failure.value_or("");
    const auto select =
        replay.transmit({0x00, 0xA4, 0x04, 0x00, 0x05, 0xF0, 0x00, 0x00, 0x04, 0x21, 0x00});
    if (!select || pn::fuzz::sw1_of(*select) != 0x90 || pn::fuzz::sw2_of(*select) != 0x00) {
        if (!select) {
            require(failure.starts_with("Validation error: transport: "));
        } else {
            require(failure == fmt::format("Validation error: card rejected (SELECT PN): SW "
                                           "{:02X}{:02X}",
                                           pn::fuzz::sw1_of(*select), pn::fuzz::sw2_of(*select)));
        }
        require(outcome.desn.empty() && outcome.spid.empty() && replay.done());
        return;
    }
    const auto device = pn::fuzz::model_certificate(replay, 0);
    (void)pn::fuzz::model_certificate(replay, 1);
    (void)pn::fuzz::model_certificate(replay, 2);
    require(outcome.desn == text_of(pn::fuzz::model_get_data(replay, 0x0A)));
    require(outcome.spid == text_of(pn::fuzz::model_get_data(replay, 0x09)));
    if (device.kind != pn::fuzz::ReadEnding::Kind::Data) {
        require(failure == "Validation failed: no device cert read" && replay.done());
        return;
    }

    // 00 87 11 9E 26 7C 24 81 20 <challenge> 82 00 00
    const Bytes* command = replay.peek();
    require(command != nullptr && command->size() == 44 &&
            starts_with(*command, {0x00, 0x87, 0x11, 0x9E, 0x26, 0x7C, 0x24, 0x81, 0x20}) &&
            (*command)[41] == 0x82 && (*command)[42] == 0x00 && (*command)[43] == 0x00);
    const Bytes sent = *command;
    const auto answer = replay.transmit(sent);
    require(replay.done());
    if (!answer) {
        require(failure.starts_with("Validation failed: GA transport: "));
        return;
    }
    const std::uint8_t sw1 = pn::fuzz::sw1_of(*answer);
    const std::uint8_t sw2 = pn::fuzz::sw2_of(*answer);
    if (sw1 != 0x90 || sw2 != 0x00) {
        require(failure == fmt::format("Validation failed: GA SW={:02X}{:02X}", sw1, sw2));
        return;
    }
    const Bytes r = pn::fuzz::data_of(*answer);
    if (r.size() < 68 || r[0] != 0x7C || r[2] != 0x82 || r[3] != 0x40) {
        require(failure == fmt::format("Validation failed: GA parse failed: {} bytes: {}", r.size(),
                                       pn::bytes::to_hex(r)));
        return;
    }
    const auto valid =
        reference_verify(device.data, ByteView(sent).subspan(9, 32), ByteView(r).subspan(4, 64));
    if (!valid) {
        require(failure.empty() || failure == "Validation failed: ECDSA verify failed");
    } else if (*valid) {
        require(!outcome.failure.has_value());
    } else {
        require(failure == "Validation failed: ECDSA verify failed");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const ByteView input(data + 1, size - 1);
    if ((data[0] & 1) == 0) {
        check_alone(input);
    } else {
        check_exchange(input);
    }
    return 0;
}
