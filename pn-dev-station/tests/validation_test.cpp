// Fob validation: the key scan, the ECDSA check, the text of DESN and SPID, and the exchange
// with a scripted applet (certificate chaining, re-sends, every failure outcome).
#include "pn/station/validation.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../../pn-transport/tests/fake_pcsc.hpp"
#include "pn/station/provision_attempt.hpp"
#include "pn/station/steps.hpp"
#include "validation_fob.hpp"

namespace pn::station {
namespace {

using bytes::Bytes;
using provision::testing::LogCapture;
using testing::FakeCard;
using testing::unhex;
using testing::ValidationFob;

// The scan looks for the 10-byte curve identifier and then the 4-byte point header; the point
// starts at the header's last byte, 3 bytes into it.
const Bytes kOid = unhex("06082a8648ce3d030107");
const Bytes kHeader = unhex("03420004");
// The text the transport reports when FakeCard's `respond` yields no answer; the tests below
// expect it behind "transport: ".
const std::string kIoFailure = "transport I/O error: SCardTransmit failed: 0x80100069";

// ---- Key scan ---------------------------------------------------------------------------------

// prefix, the curve identifier, `gap` filler bytes, the point header, then `tail` more bytes.
Bytes scan_cert(std::size_t prefix, std::size_t gap, std::size_t tail) {
    // Layout: OID at `prefix`, header at prefix+10+gap, expected point at prefix+10+gap+3, total
    // length prefix+14+gap+tail. For example, scan_cert(5, 20, 65) is 104 bytes long, with the
    // header at 35 and the point at 38.
    Bytes c(prefix, 0xAA);
    c.insert(c.end(), kOid.begin(), kOid.end());
    c.insert(c.end(), gap, 0xBB);
    c.insert(c.end(), kHeader.begin(), kHeader.end());
    c.insert(c.end(), tail, 0xCC);
    return c;
}

// `point_at` is the offset `find_ga_public_key` must return, or nullopt when it must find nothing.
struct ScanCase {
    std::string name;
    Bytes cert;
    std::optional<std::size_t> point_at;
};
// Lets gtest print the case name instead of the certificate bytes.
void PrintTo(const ScanCase& c, std::ostream* os) {
    *os << c.name;
}

class KeyScan : public ::testing::TestWithParam<ScanCase> {};

TEST_P(KeyScan, FindsThePointByTheByteWindow) {
    EXPECT_EQ(find_ga_public_key(GetParam().cert), GetParam().point_at);
}

// OID at 2, the real header at 12 and the point at 15; a second header written at 30..33 lies in
// the 0xCC tail and must be ignored.
Bytes two_headers() {
    Bytes c = scan_cert(2, 0, 100);
    c[30] = 0x03;
    c[31] = 0x42;
    c[32] = 0x00;
    c[33] = 0x04;
    return c;
}

// The header at 0 comes before the OID at 4, and no header follows the OID, so nothing may be
// found.
Bytes header_before_oid() {
    Bytes c = kHeader;
    c.insert(c.end(), kOid.begin(), kOid.end());
    c.insert(c.end(), 100, 0xCC);
    return c;
}

// An OID with no header anywhere after it.
Bytes oid_then_zeros() {
    Bytes c = kOid;
    c.insert(c.end(), 200, 0x00);
    return c;
}

// First OID at 0, second at 20, header at 90, total length 158. The header starts 158 - 90 = 68
// bytes before the end, too late whichever OID the scan starts from.
Bytes two_identifiers_header_too_late() {
    Bytes c = kOid;
    c.insert(c.end(), 10, 0xBB);
    c.insert(c.end(), kOid.begin(), kOid.end());
    c.insert(c.end(), 60, 0xCC);
    c.insert(c.end(), kHeader.begin(), kHeader.end());  // 68 or fewer bytes before the end
    c.insert(c.end(), 64, 0xCC);
    return c;
}

// Window rule traced from the cases: the header must start at least 69 bytes before the end (3
// header bytes, 65 point bytes and one more). With scan_cert(0, 0, 64) the length is 78 and the
// header sits at 10, 68 short. With scan_cert(5, 20, 65) it is 104 - 35 = 69, so the point is
// found at 38.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeyScan,
    ::testing::Values(
        // L = 79: o + 10 = 10 < 11 and p = 10 < 11: the key ends one byte before the end.
        ScanCase{"smallest_certificate_with_a_key", scan_cert(0, 0, 65), 13},
        ScanCase{"header_68_bytes_before_end", scan_cert(0, 0, 64), std::nullopt},
        ScanCase{"header_69_bytes_before_end", scan_cert(5, 20, 65), 5 + 10 + 20 + 3},
        ScanCase{"header_far_from_end", scan_cert(5, 20, 300), 5 + 10 + 20 + 3},
        ScanCase{"no_curve_identifier", Bytes(200, 0x03), std::nullopt},
        ScanCase{"no_header_after_identifier", oid_then_zeros(), std::nullopt},
        ScanCase{"header_only_before_identifier", header_before_oid(), std::nullopt},
        ScanCase{"first_header_after_identifier_wins", two_headers(), 2 + 10 + 3},
        ScanCase{"two_identifiers_header_too_late", two_identifiers_header_too_late(),
                 std::nullopt}),
    [](const auto& test_case) { return test_case.param.name; });

// Every length from 0 to 80, as a prefix of a longer certificate that has a key: bytes past the
// length must never be looked at, and short lengths must not wrap the window around.
TEST(KeyScanLengths, CertificatesOfZeroTo80BytesStayInsideTheirBytes) {
    // 214 bytes long with the point at 13; each `cert` is a view of its first `len` bytes, so the
    // bytes past it stay valid but must go unread.
    const Bytes full = scan_cert(0, 0, 200);
    for (std::size_t len = 0; len <= 80; ++len) {
        SCOPED_TRACE(len);
        const bytes::ByteView cert(full.data(), len);
        const auto found = find_ga_public_key(cert);
        // 79 is the first length that leaves the header at 10 its 69 bytes.
        if (len >= 79) {
            EXPECT_EQ(found, 13U);
        } else {
            EXPECT_EQ(found, std::nullopt);
        }
        // A zero challenge and r = s = 1, both inside the 1..n-1 range. The check must refuse this
        // at every length, whether or not a key was found.
        const std::array<std::uint8_t, 32> challenge{};
        std::array<std::uint8_t, 64> sig{};
        sig[31] = 1;
        sig[63] = 1;
        EXPECT_FALSE(verify_ga_signature(cert, challenge, sig));
    }
}

// ---- Signature check ----------------------------------------------------------------------------

class GaSignature : public ::testing::Test {
  protected:
    // Each test gets a fresh P-256 key, a self-signed DER certificate for it, a fixed 32-byte
    // challenge and the raw 64-byte r || s signature over it.
    testing::Pkey key = testing::generate_p256_key();
    Bytes cert = testing::self_signed_der(key.get());
    Bytes challenge = unhex("6b1f0c9e3a25d7b840aa19c0e4f25d3b7c8e91a2b3c4d5e6f708192a3b4c5d6e");
    Bytes signature = testing::sign_raw(key.get(), challenge);

    // Builds fixed-extent spans from the data pointers, so every caller passes exactly 32
    // challenge bytes and 64 signature bytes.
    bool verify(const Bytes& c, const Bytes& ch, const Bytes& sig) const {
        return verify_ga_signature(c, std::span<const std::uint8_t, 32>(ch.data(), 32),
                                   std::span<const std::uint8_t, 64>(sig.data(), 64));
    }
};

// P-256 group order n.
const Bytes kOrder = unhex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");

TEST_F(GaSignature, AcceptsTheFobsSignatureUnderTheKeyOfARealCertificate) {
    EXPECT_TRUE(verify(cert, challenge, signature));
}

// 13 prefix bytes, the 10-byte OID, 03 42 00, then the 65-byte point, whose leading 04 completes
// the header at offset 23. With the extra byte the length is 92 and 92 - 23 = 69; without it, 68,
// and the scan finds nothing.
TEST_F(GaSignature, AcceptsTheKeyInABareByteLayout) {
    Bytes bare = unhex("3059301306072a8648ce3d0201");
    bare.insert(bare.end(), kOid.begin(), kOid.end());
    bare.insert(bare.end(), {0x03, 0x42, 0x00});
    const Bytes point = testing::public_point(key.get());
    bare.insert(bare.end(), point.begin(), point.end());
    bare.push_back(0x00);  // the key must end before the last byte
    EXPECT_TRUE(verify(bare, challenge, signature));
    bare.pop_back();
    EXPECT_FALSE(verify(bare, challenge, signature));
}

TEST_F(GaSignature, AcceptsTheNegatedS) {
    // Standard ECDSA: (r, n - s) is valid as well; no low-s rule applies.
    Bytes negated = signature;
    // Computes n - s byte by byte from the least significant end (index 31). A negative digit
    // takes a borrow and gets 256 added back: order byte 0x51 minus s byte 0x60 gives -15, stored
    // as 241 with borrow 1. Since s < n, no borrow is left at the end.
    int borrow = 0;
    for (std::size_t i = 32; i-- > 0;) {
        int d = kOrder[i] - signature[32 + i] - borrow;
        borrow = d < 0 ? 1 : 0;
        negated[32 + i] = static_cast<std::uint8_t>(d + (borrow << 8));
    }
    EXPECT_TRUE(verify(cert, challenge, negated));
}

// `change` edits copies of the fixture's certificate, challenge and signature in place.
struct Tamper {
    std::string name;
    std::function<void(Bytes& cert, Bytes& challenge, Bytes& sig)> change;
};
void PrintTo(const Tamper& c, std::ostream* os) {
    *os << c.name;
}

// Combines the valid fixture with one tamper per case.
class GaSignatureRejects : public GaSignature, public ::testing::WithParamInterface<Tamper> {};

// Starts from the valid triple, so the single change is the only reason the check can fail.
TEST_P(GaSignatureRejects, WhenAnythingIsOff) {
    Bytes c = cert;
    Bytes ch = challenge;
    Bytes sig = signature;
    GetParam().change(c, ch, sig);
    EXPECT_FALSE(verify(c, ch, sig));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GaSignatureRejects,
    ::testing::Values(
        Tamper{"other_challenge", [](Bytes&, Bytes& ch, Bytes&) { ch[0] ^= 0x01; }},
        Tamper{"flipped_r", [](Bytes&, Bytes&, Bytes& s) { s[5] ^= 0x80; }},
        Tamper{"flipped_s", [](Bytes&, Bytes&, Bytes& s) { s[40] ^= 0x01; }},
        Tamper{"other_key",
               [](Bytes& c, Bytes&, Bytes&) {
                   // A certificate for an unrelated key, against which the untouched signature
                   // cannot verify.
                   c = testing::self_signed_der(testing::generate_p256_key().get());
               }},
        Tamper{"r_zero", [](Bytes&, Bytes&, Bytes& s) { std::fill(s.begin(), s.begin() + 32, 0); }},
        Tamper{"s_zero", [](Bytes&, Bytes&, Bytes& s) { std::fill(s.begin() + 32, s.end(), 0); }},
        Tamper{"s_equals_order",
               [](Bytes&, Bytes&, Bytes& s) {
                   // s = n lies outside the 1..n-1 range.
                   std::copy(kOrder.begin(), kOrder.end(), s.begin() + 32);
               }},
        Tamper{"r_above_order",
               [](Bytes&, Bytes&, Bytes& s) { std::fill(s.begin(), s.begin() + 32, 0xFF); }},
        Tamper{"point_off_the_curve",
               [](Bytes& c, Bytes&, Bytes&) {
                   // The offset is that of the leading 04 byte, and the point is 04 || X || Y (65
                   // bytes), so +64 is its final byte.
                   const auto at = find_ga_public_key(c);
                   c[*at + 64] ^= 0x01;  // last byte of Y
               }},
        Tamper{"certificate_of_15_bytes", [](Bytes& c, Bytes&, Bytes&) { c.resize(15); }},
        Tamper{"no_curve_identifier",
               [](Bytes& c, Bytes&, Bytes&) {
                   // Alters the last of the identifier's ten bytes, so the scan no longer finds
                   // the identifier in the certificate.
                   const auto it = std::search(c.begin(), c.end(), kOid.begin(), kOid.end());
                   *(it + 9) = 0x08;  // P-384's arc instead
               }}),
    [](const auto& test_case) { return test_case.param.name; });

TEST_F(GaSignature, RejectsTheSameSignatureInDerForm) {
    // 30 44 02 20 r 02 20 s: the first 64 bytes of it are not r || s.
    Bytes der = {0x30, 0x44, 0x02, 0x20};
    // The DER header and tags shift everything: the 64-byte cut holds 4 header bytes, r, 02 20 and
    // only the first 26 bytes of s.
    der.insert(der.end(), signature.begin(), signature.begin() + 32);
    der.insert(der.end(), {0x02, 0x20});
    der.insert(der.end(), signature.begin() + 32, signature.end());
    EXPECT_FALSE(verify(cert, challenge, Bytes(der.begin(), der.begin() + 64)));
}

// ---- Exchange
// -------------------------------------------------------------------------------------

class ValidationExchange : public ::testing::Test {
  protected:
    // A command the fob does not answer gets SW 6D00, so the reader functions see a card answer
    // rather than a transport failure.
    void SetUp() override {
        card->respond = [this](bytes::ByteView c) -> std::optional<Bytes> {
            if (auto a = fob.answer(c)) {
                return *a;
            }
            return Bytes{0x6D, 0x00};
        };
    }

    // Every command the card received, as hex, in the order sent.
    std::vector<std::string> sent() const {
        std::vector<std::string> out;
        for (const auto& c : card->received) {
            out.push_back(bytes::to_hex(c));
        }
        return out;
    }

    // Declared before `card` and `transport`, so the fob exists before the card is connected.
    ValidationFob fob;
    std::shared_ptr<FakeCard> card = FakeCard::make();
    transport::PcscTransport transport = FakeCard::connect(card);
};

// Each 61xx answer is followed by a GET RESPONSE with Le 00, whatever length the SW names, and the
// data parts are joined. In both traces the byte before Le is the certificate index plus one (02
// here, 01 for index 0).
TEST_F(ValidationExchange, ChainedCertificateIsTheConcatenationOfItsParts) {
    fob.cert_script[1] = {unhex("01026110"), unhex("03046120"), unhex("059000")};
    const auto cert = read_certificate(transport, 1);
    ASSERT_TRUE(cert) << cert.error().display();
    EXPECT_EQ(*cert, unhex("0102030405"));
    EXPECT_THAT(sent(),
                ::testing::ElementsAre("00cb3fff055c035fc10200", "00c0000000", "00c0000000"));
}

// On 6C40 the original command is sent again with Le 0x40, and the bytes gathered so far ("aa",
// "bb") are dropped in favour of the re-sent answer.
TEST_F(ValidationExchange, WrongLengthResendsWithTheCardsLengthAndReplacesTheData) {
    fob.cert_script[0] = {unhex("aa6110"), unhex("bb6c40"), unhex("c1c29000")};
    const auto cert = read_certificate(transport, 0);
    ASSERT_TRUE(cert) << cert.error().display();
    EXPECT_EQ(*cert, unhex("c1c2"));
    EXPECT_THAT(sent(), ::testing::ElementsAre("00cb3fff055c035fc10100", "00c0000000",
                                               "00cb3fff055c035fc10140"));
}

// Every answer asks for more, so the reader stops after the first command plus 32 GET RESPONSEs:
// 33 commands in all.
TEST_F(ValidationExchange, EndlessChainingStopsAfter32FollowUps) {
    fob.cert_script[2] = {unhex("006110")};
    const auto cert = read_certificate(transport, 2);
    ASSERT_FALSE(cert);
    EXPECT_EQ(cert.error().kind(), CertReadError::Kind::ChainLimit);
    EXPECT_EQ(cert.error().display(), "GET-RESPONSE chaining loop exceeded 32 iterations");
    EXPECT_EQ(card->received.size(), 33U);
}

// An error SW on a follow-up is still reported under GET CERTIFICATE, and no answer at all
// surfaces as the transport's text.
TEST_F(ValidationExchange, CertificateRejectionAndTransportFailure) {
    fob.cert_script[0] = {unhex("6a82")};
    EXPECT_EQ(read_certificate(transport, 0).error().display(),
              "card rejected (GET CERTIFICATE): SW 6A82");
    fob.cert_script[0] = {unhex("6110"), unhex("6982")};
    EXPECT_EQ(read_certificate(transport, 0).error().display(),
              "card rejected (GET CERTIFICATE): SW 6982");
    card->respond = [](bytes::ByteView) { return std::optional<Bytes>{}; };
    EXPECT_EQ(read_certificate(transport, 0).error().display(), "transport: " + kIoFailure);
}

TEST_F(ValidationExchange, GetDataResendsOnceOnWrongLengthAndRejectsChaining) {
    // Captures every call below, so the log counts include all three exchanges.
    const LogCapture logs;
    std::deque<Bytes> answers = {unhex("6c04"), unhex("010203049000")};
    card->respond = [&answers](bytes::ByteView) -> std::optional<Bytes> {
        Bytes a = answers.front();
        answers.pop_front();
        return a;
    };
    // 6C04 brings one re-send with Le 04, and the resend's data is returned without its SW.
    EXPECT_EQ(validate_get_data(transport, 0x0A), unhex("01020304"));
    EXPECT_THAT(sent(), ::testing::ElementsAre("00ca000a00", "00ca000a04"));
    const auto lines = logs.with_message("Validate: GET DATA DESN (P2=0A) SW 6C04, 0 bytes");
    ASSERT_EQ(lines.size(), 1U);
    // The SW line is logged under a different target from the station's other validation messages.
    EXPECT_EQ(lines[0].target, "pn_dev_station::factory_transition");

    // A 61xx answer to GET DATA is an error, not a chaining request.
    answers = {unhex("aa6110")};
    EXPECT_EQ(validate_get_data(transport, 0x09).error().display(),
              "card rejected (GET DATA): SW 6110");
    // After a resend, the second answer's SW is the one reported. The log names P2 0x0A as DESN
    // and 0x07 generically.
    answers = {unhex("6c02"), unhex("6a88")};
    EXPECT_EQ(validate_get_data(transport, 0x07).error().display(),
              "card rejected (GET DATA): SW 6A88");
    EXPECT_EQ(logs.with_message("Validate: GET DATA data (P2=07) SW 6C02, 0 bytes").size(), 1U);
}

// ---- The whole phase
// ------------------------------------------------------------------------------

struct PhaseCase {
    std::string name;
    std::function<void(ValidationFob&)> script;
    std::optional<std::string> failure;  // of the outcome; a prefix of it when `prefix`
    // Expected status of the second step, "Verify certs + signature".
    StepStatus step;
    // Whether at least one GA command reached the fob.
    bool ga_sent = true;
    bool prefix = false;
};
void PrintTo(const PhaseCase& c, std::ostream* os) {
    *os << c.name;
}

class ValidationPhase : public ::testing::TestWithParam<PhaseCase> {};

// Each case scripts a ValidationFob, runs the whole phase over a FakeCard and checks the outcome
// text, both steps, whether GA was sent and that the connection was closed once.
TEST_P(ValidationPhase, DecidesTheStepAndTheOutcome) {
    const auto& param = GetParam();
    ValidationFob fob;
    param.script(fob);
    auto card = FakeCard::make();
    card->respond = [&fob](bytes::ByteView c) -> std::optional<Bytes> {
        if (auto a = fob.answer(c)) {
            return *a;
        }
        return Bytes{0x6D, 0x00};
    };
    const auto steps = make_step_list();
    StepWriter writer(*steps);
    const ValidationOutcome outcome = validate_fob("Fake Reader 00", writer, card);

    if (param.prefix) {
        ASSERT_TRUE(outcome.failure);
        EXPECT_THAT(*outcome.failure, ::testing::StartsWith(*param.failure));
    } else {
        EXPECT_EQ(outcome.failure, param.failure);
    }
    // The heading row stays pending; only the verification row takes the result.
    EXPECT_THAT(snapshot_steps(*steps),
                ::testing::ElementsAre(Step{"Data Validation", StepStatus::pending(), true},
                                       Step{"Verify certs + signature", param.step, false}));
    EXPECT_EQ(fob.ga_commands > 0, param.ga_sent);
    // The phase's own connection is closed, however it ended.
    EXPECT_EQ(card->disconnects, 1);
    EXPECT_EQ(card->releases, 1);
}

// The default fob, which validates successfully.
const auto kNoChange = [](ValidationFob&) {};

INSTANTIATE_TEST_SUITE_P(
    Cases, ValidationPhase,
    ::testing::Values(
        PhaseCase{"signature_verified", kNoChange, std::nullopt, StepStatus::done()},
        PhaseCase{"only_ica_and_cms_unreadable",
                  [](ValidationFob& f) {
                      // Certificates 1 and 2 and the DESN are missing, yet the step is still done,
                      // so only certificate 0 is needed for the check.
                      f.certs[1].reset();
                      f.cert_script[2] = {unhex("6110")};
                      f.desn.reset();
                  },
                  std::nullopt, StepStatus::done()},
        PhaseCase{"select_rejected", [](ValidationFob& f) { f.select_answer = unhex("6a82"); },
                  "Validation error: card rejected (SELECT PN): SW 6A82",
                  StepStatus::failed("card rejected (SELECT PN): SW 6A82"), false},
        PhaseCase{"select_unanswered", [](ValidationFob& f) { f.select_fails = true; },
                  "Validation error: transport: " + kIoFailure,
                  StepStatus::failed("transport: " + kIoFailure), false},
        PhaseCase{"no_certificate_readable", [](ValidationFob& f) { f.certs = {}; },
                  "Validation failed: no device cert read", StepStatus::failed("signature invalid"),
                  false},
        PhaseCase{"ga_rejected",
                  [](ValidationFob& f) {
                      // GA fails while the certificate was read, so the step says "signature
                      // invalid" with GA sent.
                      f.ga_answer = [](bytes::ByteView, const Bytes&) {
                          return std::optional<Bytes>(unhex("6982"));
                      };
                  },
                  "Validation failed: GA SW=6982", StepStatus::failed("signature invalid")},
        PhaseCase{"ga_unanswered",
                  [](ValidationFob& f) {
                      f.ga_answer = [](bytes::ByteView, const Bytes&) {
                          return std::optional<Bytes>{};
                      };
                  },
                  "Validation failed: GA transport: " + kIoFailure,
                  StepStatus::failed("signature invalid")},
        PhaseCase{"ga_answer_of_67_bytes",
                  [](ValidationFob& f) {
                      // One byte short of the 68-byte answer, with 9000 appended. The failure text
                      // starts with the length and the first bytes, so only a prefix is compared.
                      f.ga_answer = [](bytes::ByteView, const Bytes& a) {
                          Bytes cut(a.begin(), a.begin() + 67);
                          return std::optional<Bytes>(testing::with_sw(cut, 0x90, 0x00));
                      };
                  },
                  "Validation failed: GA parse failed: 67 bytes: 7c428240",
                  StepStatus::failed("signature invalid"), true, true},
        PhaseCase{"ga_answer_with_der_signature_tag",
                  [](ValidationFob& f) {
                      f.ga_answer = [](bytes::ByteView, const Bytes& a) {
                          Bytes b = a;
                          // Replaces the byte after 7c 42 82, turning 40 into 41.
                          b[3] = 0x41;
                          return std::optional<Bytes>(b);
                      };
                  },
                  "Validation failed: GA parse failed: 68 bytes: 7c428241",
                  StepStatus::failed("signature invalid"), true, true},
        PhaseCase{"wrong_signature",
                  [](ValidationFob& f) {
                      f.ga_answer = [](bytes::ByteView, const Bytes& a) {
                          Bytes b = a;
                          // Flips one bit inside the signature, so the answer parses but does not
                          // verify.
                          b[10] ^= 0x01;
                          return std::optional<Bytes>(b);
                      };
                  },
                  "Validation failed: ECDSA verify failed",
                  StepStatus::failed("signature invalid")}),
    [](const auto& test_case) { return test_case.param.name; });

// A 4-byte answer (plus 9000) shows its length and all of its bytes in the failure.
TEST(ValidationPhaseDetail, MalformedAnswerShowsItsLengthAndBytes) {
    ValidationFob fob;
    fob.ga_answer = [](bytes::ByteView, const Bytes&) {
        return std::optional<Bytes>(unhex("7c4282419000"));
    };
    auto card = FakeCard::make();
    card->respond = [&fob](bytes::ByteView c) -> std::optional<Bytes> {
        return fob.answer(c).value_or(Bytes{0x6D, 0x00});
    };
    const auto steps = make_step_list();
    StepWriter writer(*steps);
    EXPECT_EQ(validate_fob("Fake Reader 00", writer, card).failure,
              "Validation failed: GA parse failed: 4 bytes: 7c428241");
}

TEST(ValidationPhaseDetail, ReadsEverythingAndSendsTheChallengeInTheGaTemplate) {
    const LogCapture logs;
    ValidationFob fob;
    // 0xFF is not valid UTF-8, so the DESN text gets U+FFFD (EF BF BD) in its place.
    fob.desn = unhex("41ff42");
    fob.cert_script[0] = {unhex("6110")};  // endless: the device certificate fails
    fob.certs[0].reset();
    auto card = FakeCard::make();
    card->respond = [&fob](bytes::ByteView c) -> std::optional<Bytes> {
        return fob.answer(c).value_or(Bytes{0x6D, 0x00});
    };
    const auto steps = make_step_list();
    StepWriter writer(*steps);
    const auto outcome = validate_fob("Fake Reader 00", writer, card);

    EXPECT_EQ(outcome.desn,
              "A\xEF\xBF\xBD"
              "B");
    EXPECT_EQ(outcome.spid, "SP-9");
    EXPECT_EQ(outcome.failure, "Validation failed: no device cert read");
    // A failed device certificate is a warning, and the phase goes on to read the rest.
    const auto warn = logs.with_message(
        "Validate: PN cert read failed: GET-RESPONSE chaining loop exceeded 32 iterations");
    ASSERT_EQ(warn.size(), 1U);
    EXPECT_EQ(warn[0].level, log::Level::Warn);
    EXPECT_EQ(logs.with_message("Validate: certs read: PN=0, ICA=40, CMS=3").size(), 1U);
    EXPECT_EQ(logs.with_message("Validate: DESN read: 3 bytes").size(), 1U);
    EXPECT_EQ(logs.with_message("Validate: no device cert read — cannot verify signature").size(),
              1U);
    // SELECT, 33 for the device certificate, one each for ICA, CMS, DESN and SPID; no GA.
    ASSERT_EQ(card->received.size(), 1U + 33U + 4U);
    EXPECT_EQ(bytes::to_hex(card->received[0]), "00a4040005f00000042100");
}

TEST(ValidationPhaseDetail, GaCommandCarriesAFreshChallenge) {
    ValidationFob fob;
    std::vector<Bytes> challenges;
    // Passes the fob's own answer through and keeps each challenge the phase sent.
    fob.ga_answer = [&challenges](bytes::ByteView ch, const Bytes& a) {
        challenges.emplace_back(ch.begin(), ch.end());
        return std::optional<Bytes>(a);
    };
    auto card = FakeCard::make();
    card->respond = [&fob](bytes::ByteView c) -> std::optional<Bytes> {
        return fob.answer(c).value_or(Bytes{0x6D, 0x00});
    };
    const auto steps = make_step_list();
    StepWriter writer(*steps);
    EXPECT_EQ(validate_fob("Fake Reader 00", writer, card).failure, std::nullopt);
    // Reuses the same writer and card for a second full run.
    EXPECT_EQ(validate_fob("Fake Reader 00", writer, card).failure, std::nullopt);
    ASSERT_EQ(challenges.size(), 2U);
    EXPECT_NE(challenges[0], challenges[1]);
    // The first command with INS 87 is the first run's GA.
    const auto ga = std::find_if(card->received.begin(), card->received.end(),
                                 [](const Bytes& c) { return c.size() > 1 && c[1] == 0x87; });
    ASSERT_NE(ga, card->received.end());
    const std::string hex = bytes::to_hex(*ga);
    // Header 00 87 11 9e, Lc 26 (38 bytes), template 7c 24 (36 bytes), then tag 81 with length 20
    // and the 32-byte challenge (64 hex characters), then 82 00 and Le 00: 2 + 32 + 2 = 36 and 36
    // + 2 = 38.
    EXPECT_EQ(hex.substr(0, 18), "0087119e267c248120");
    EXPECT_EQ(hex.substr(18 + 64), "820000");
}

TEST(ValidationPhaseDetail, ReconnectFailureDropsTheConnectText) {
    auto pcsc = std::make_shared<transport::testing::FakePcsc>();
    // Three failing connects end the phase; the swap cases show that two failures followed by a
    // success still connect.
    for (int i = 0; i < 3; ++i) {
        pcsc->connect_results.push_back(0x8010000C);  // no smart card
    }
    const auto steps = make_step_list();
    StepWriter writer(*steps);
    const auto outcome = validate_fob("Virtual PCD 00 00", writer, pcsc);
    EXPECT_EQ(outcome.failure, "Validation reconnect failed");
    // No DESN text is reported when the reconnect fails.
    EXPECT_EQ(outcome.desn, "");
    EXPECT_THAT(snapshot_steps(*steps),
                ::testing::ElementsAre(Step{"Data Validation", StepStatus::pending(), true},
                                       Step{"Verify certs + signature",
                                            StepStatus::failed("reconnect failed"), false}));
    // Nothing at all is sent when no connection stands.
    EXPECT_TRUE(pcsc->transmitted.empty());
}

// A fob swapped in while the validation connects: the connection that finally stands is to the
// newer fob, which must not receive the validation's commands.
struct SwapCase {
    std::string name;
    int failed_tries;      // connects that fail before one succeeds
    // Pauses are numbered as FakePcsc's `at_sleep` counts them.
    int swapped_at_sleep;  // the pause during which the newer fob is detected; 0: none
    // Whether the writer's predicate reports the newer fob by the time the connection stands.
    bool superseded;
};
void PrintTo(const SwapCase& c, std::ostream* os) {
    *os << c.name;
}

class ValidationAfterASwap : public ::testing::TestWithParam<SwapCase> {};

// The `at_sleep` hook raises `newer_fob` during the chosen pause, and the writer's predicate reads
// it, so once a connect succeeds the phase must see that it is superseded before transmitting.
TEST_P(ValidationAfterASwap, SendsNothingOnceSuperseded) {
    const auto& param = GetParam();
    auto pcsc = std::make_shared<transport::testing::FakePcsc>();
    for (int i = 0; i < param.failed_tries; ++i) {
        pcsc->connect_results.push_back(0x8010000C);  // no smart card: the old fob is gone
    }
    bool newer_fob = false;
    if (param.swapped_at_sleep > 0) {
        pcsc->at_sleep[param.swapped_at_sleep] = [&newer_fob] { newer_fob = true; };
    }
    const auto steps = make_step_list();
    StepWriter writer(*steps, [&newer_fob] { return newer_fob; });
    const auto outcome = validate_fob("Virtual PCD 00 00", writer, pcsc);

    // Counts connect attempts in the FakePcsc timeline.
    const auto connects =
        std::count_if(pcsc->timeline.begin(), pcsc->timeline.end(),
                      [](const std::string& l) { return l.starts_with("connect "); });
    // Each failing try plus the one that succeeds.
    EXPECT_EQ(connects, param.failed_tries + 1);
    if (!param.superseded) {
        EXPECT_FALSE(pcsc->transmitted.empty());
        EXPECT_NE(outcome.failure, std::string(kSupersededText));
        return;
    }
    EXPECT_TRUE(pcsc->transmitted.empty()) << "a command reached the newer fob";
    EXPECT_EQ(outcome.failure, std::string(kSupersededText));
    EXPECT_EQ(outcome.desn, "");
    // Nothing written after the swap; the connection to the newer fob is closed again.
    EXPECT_THAT(
        snapshot_steps(*steps),
        ::testing::ElementsAre(Step{"Data Validation", StepStatus::pending(), true},
                               Step{"Verify certs + signature", StepStatus::in_progress(), false}));
    EXPECT_THAT(pcsc->timeline, ::testing::Contains(::testing::StartsWith("disconnect ")));
    // Each connect's context is released, including the final one to the newer fob.
    EXPECT_EQ(pcsc->released.size(), static_cast<std::size_t>(param.failed_tries + 1));
}

// With no swap, the same two failures end in a normal validation that does transmit.
INSTANTIATE_TEST_SUITE_P(Cases, ValidationAfterASwap,
                         ::testing::Values(SwapCase{"swapped_before_the_second_try", 1, 1, true},
                                           SwapCase{"swapped_before_the_third_try", 2, 4, true},
                                           SwapCase{"no_swap_while_retrying", 2, 0, false}),
                         [](const auto& test_case) { return test_case.param.name; });

}  // namespace
}  // namespace pn::station
