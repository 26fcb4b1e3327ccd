// Factory transition: the audit record JSON text, the engine input built from the container, the
// errors before the engine runs, and whole runs against a scripted fob.
#include "pn/station/factory_transition.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "pn/station/steps.hpp"
#include "validation_fob.hpp"

namespace pn::station {
namespace {

using bytes::Bytes;
using provision::AuditRecord;
using provision::OverallResult;
using provision::Stage;
using provision::testing::FobModel;
using provision::testing::LogCapture;
using scp03::ApduTraceEntry;
using scp03::Direction;
using testing::FakeCard;
using testing::unhex;
using testing::ValidationFob;

// ---- Audit record JSON ------------------------------------------------------------------------

ApduTraceEntry tx(Bytes apdu, std::optional<std::string> label,
                  std::optional<std::size_t> withheld = {}) {
    // A sent entry carries no status word, an optional label and, when given, the count of
    // withheld bytes, which the JSON shows as a suffix after the hex.
    return ApduTraceEntry{Direction::TX, std::move(apdu), std::nullopt, std::move(label), withheld};
}
// A received entry carries its status word pair and neither a label nor a withheld count.
ApduTraceEntry rx(Bytes apdu, std::uint8_t sw1, std::uint8_t sw2) {
    return ApduTraceEntry{Direction::RX, std::move(apdu), std::pair{sw1, sw2}, std::nullopt,
                          std::nullopt};
}

TEST(AuditRecordJson, SuccessRecordWithPowerSavingAndTrace) {
    AuditRecord record;
    record.transaction_id = "vopa-0420";
    record.fob_uid = unhex("04a1b2c3d4e5f6");
    record.timestamp_iso8601 = "2026-01-02T03:04:05Z";
    record.overall_result = OverallResult::Success;
    record.stage_reached = Stage::PostPersonalization;
    record.sleep_mode = provision::SleepModeReport{0x0000, 0x0002, true};
    // The trace mixes a labelled command, a response, a command with withheld bytes, an error
    // response and an unlabelled command, so each entry shape is serialised once.
    record.apdu_trace = {
        tx(unhex("80ca00fe02df2800"), "GET DATA"),
        rx(unhex("fe05df2b0200029000"), 0x90, 0x00),
        tx(unhex("84e2000015"), "STORE DATA SPID (P2=00) (SM)", 21),
        rx(unhex("6a80"), 0x6A, 0x80),
        tx(unhex("00db0000030a0101"), std::nullopt),
    };
    // Two-space indentation throughout. sw is null on sent entries and a two-number array on
    // received ones, in decimal, so 0x90 0x00 prints as 144 and 0. Absent labels are omitted, and
    // with no error set the record has no error key.
    const std::string expected = R"json({
  "transaction_id": "vopa-0420",
  "fob_uid": "04a1b2c3d4e5f6",
  "timestamp_iso8601": "2026-01-02T03:04:05Z",
  "overall_result": "Success",
  "stage_reached": "PostPersonalization",
  "sleep_mode": {
    "before": 0,
    "after": 2,
    "written": true
  },
  "apdu_trace": [
    {
      "direction": "TX",
      "apdu": "80ca00fe02df2800",
      "sw": null,
      "label": "GET DATA"
    },
    {
      "direction": "RX",
      "apdu": "fe05df2b0200029000",
      "sw": [
        144,
        0
      ]
    },
    {
      "direction": "TX",
      "apdu": "84e2000015[withheld 21 bytes]",
      "sw": null,
      "label": "STORE DATA SPID (P2=00) (SM)"
    },
    {
      "direction": "RX",
      "apdu": "6a80",
      "sw": [
        106,
        128
      ]
    },
    {
      "direction": "TX",
      "apdu": "00db0000030a0101",
      "sw": null
    }
  ]
})json";
    EXPECT_EQ(audit_record_json(record), expected);
}

TEST(AuditRecordJson, FailureRecordWithEscapedErrorAndEmptyTrace) {
    AuditRecord record;
    record.transaction_id = "<unknown>";
    record.timestamp_iso8601 = "1970-01-01T00:00:00Z";
    record.overall_result = OverallResult::Failure;
    record.stage_reached = Stage::FetchKeys;
    // The error text holds a quote, a backslash, the five control characters with short escapes,
    // other control bytes, 0x7f and bytes above it, so every escaping branch is exercised.
    record.error =
        std::string("source error: \"q\" \\ \b\f\n\r\t \x01\x1f\x7f \xc3\xa9 \xe2\x86\x92");
    const std::string expected =
        "{\n"
        "  \"transaction_id\": \"<unknown>\",\n"
        "  \"fob_uid\": \"\",\n"
        "  \"timestamp_iso8601\": \"1970-01-01T00:00:00Z\",\n"
        "  \"overall_result\": \"Failure\",\n"
        "  \"stage_reached\": \"FetchKeys\",\n"
        "  \"error\": \"source error: \\\"q\\\" \\\\ \\b\\f\\n\\r\\t \\u0001\\u001f\x7f \xc3\xa9 "
        "\xe2\x86\x92\",\n"
        "  \"apdu_trace\": []\n"
        "}";
    EXPECT_EQ(audit_record_json(record), expected);
}

TEST(AuditRecordJson, PowerSavingNotWritten) {
    AuditRecord record;
    record.sleep_mode = provision::SleepModeReport{0x0002, 0x0002, false};
    // before and after print as plain decimal numbers; the trailing comma after the closing brace
    // shows sleep_mode is not the last key.
    EXPECT_THAT(audit_record_json(record), ::testing::HasSubstr(R"(  "sleep_mode": {
    "before": 2,
    "after": 2,
    "written": false
  },
)"));
}

// One row per stage: the enumerator and the name it must have in the JSON.
struct StageCase {
    Stage stage;
    std::string name;
};
// gtest prints a failing row through this, by name.
void PrintTo(const StageCase& c, std::ostream* os) {
    *os << c.name;
}

class AuditStageName : public ::testing::TestWithParam<StageCase> {};

TEST_P(AuditStageName, IsTheStagesJsonName) {
    AuditRecord record;
    record.stage_reached = GetParam().stage;
    // Matching with the surrounding newline, indentation and comma pins the key to its own
    // top-level line.
    EXPECT_THAT(
        audit_record_json(record),
        ::testing::HasSubstr(fmt::format("\n  \"stage_reached\": \"{}\",\n", GetParam().name)));
}

// The last argument names each generated test after its stage.
INSTANTIATE_TEST_SUITE_P(
    Stages, AuditStageName,
    ::testing::Values(StageCase{Stage::ReadUid, "ReadUid"},
                      StageCase{Stage::FetchKeys, "FetchKeys"},
                      StageCase{Stage::InitializeUpdate, "InitializeUpdate"},
                      StageCase{Stage::ExternalAuthenticate, "ExternalAuthenticate"},
                      StageCase{Stage::SleepModeConfig, "SleepModeConfig"},
                      StageCase{Stage::PayloadDelivery, "PayloadDelivery"},
                      StageCase{Stage::LifecycleTransition, "LifecycleTransition"},
                      StageCase{Stage::PostPersonalization, "PostPersonalization"}),
    [](const auto& row) { return row.param.name; });

// ---- Report texts
// ---------------------------------------------------------------------------------

TEST(ReportTexts, TransactionIdIsTheProcessIdInAtLeastFourHexDigits) {
    // The id is lowercase hex left-padded with zeros to four digits: 0x420 gives 0420, 0 gives
    // 0000, and 0xABCDE keeps all five digits.
    EXPECT_EQ(transaction_id_for(0x420), "vopa-0420");
    EXPECT_EQ(transaction_id_for(0x1a2c), "vopa-1a2c");
    EXPECT_EQ(transaction_id_for(0xABCDE), "vopa-abcde");
    EXPECT_EQ(transaction_id_for(0), "vopa-0000");
}

TEST(ReportTexts, PowerSaving) {
    // No report gives no text.
    EXPECT_EQ(power_saving_text(std::nullopt), std::nullopt);
    // When nothing was written only the existing value is shown. Otherwise before and after appear
    // joined by the separator shown, both as four uppercase hex digits, so 0x00ab prints as
    // 0x00AB.
    EXPECT_EQ(power_saving_text(provision::SleepModeReport{0x0002, 0x0002, false}),
              "already enabled (0x0002)");
    EXPECT_EQ(power_saving_text(provision::SleepModeReport{0x0000, 0x0002, true}),
              "enabled (0x0000 \xE2\x86\x92 0x0002)");
    EXPECT_EQ(power_saving_text(provision::SleepModeReport{0x00ab, 0xFFFF, true}),
              "enabled (0x00AB \xE2\x86\x92 0xFFFF)");
}

// ---- Engine input from the container
// ----------------------------------------------------------------

// The development S-DEK of profile C7E3.
const Bytes kSDek = unhex("b2f446951248118c8084a46cfb83f1bf");

// kSDek holds exactly 16 bytes, so the copy fills the key.
bytes::Key16 s_dek() {
    bytes::Key16 k;
    std::copy(kSDek.begin(), kSDek.end(), k.begin());
    return k;
}

// AES-128-CBC, zero IV, no padding, by OpenSSL.
Bytes encrypt_under_dek(const Bytes& plain) {
    // The context is freed by the unique_ptr on every return path.
    const std::unique_ptr<EVP_CIPHER_CTX, decltype(&::EVP_CIPHER_CTX_free)> ctx(
        ::EVP_CIPHER_CTX_new(), &::EVP_CIPHER_CTX_free);
    const std::array<std::uint8_t, 16> iv{};
    // One spare block of room for the update call; with padding off and a 48-byte input, n ends at
    // 48 and tail at 0, so the resize trims back to the input size.
    Bytes out(plain.size() + 16);
    int n = 0;
    int tail = 0;
    ::EVP_EncryptInit_ex(ctx.get(), ::EVP_aes_128_cbc(), nullptr, kSDek.data(), iv.data());
    ::EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    ::EVP_EncryptUpdate(ctx.get(), out.data(), &n, plain.data(), static_cast<int>(plain.size()));
    ::EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &tail);
    out.resize(static_cast<std::size_t>(n + tail));
    return out;
}

// 32 key bytes, 80, fifteen 00, encrypted.
Bytes card_ready_key() {
    // 32 bytes of 0x5A, then 0x80 at index 32, then zeros up to 48. This is the layout the padding
    // check accepts, as plain_with(32) below also builds.
    Bytes plain(32, 0x5A);
    plain.push_back(0x80);
    plain.resize(48, 0x00);
    return encrypt_under_dek(plain);
}

ContainerField field(std::uint64_t position, Bytes data) {
    ContainerField f;
    // The kind comes from the position alone. declared_len is the data size narrowed to 16 bits.
    f.kind = FieldKind::from_position(position);
    f.data = bytes::SecureBytes(data);
    f.index = position;
    f.declared_len = static_cast<std::uint16_t>(data.size());
    return f;
}

// A container's fields: UID, DESN, SPID, ..., with the private key at 8 when given.
std::vector<ContainerField> container_fields(std::optional<Bytes> private_key) {
    std::vector<ContainerField> fields;
    for (std::uint64_t i = 0; i < 13; ++i) {
        // Position 8 is the private key. Without one it gets an empty field here, and then that
        // field and every one after it are cut off below, leaving positions 0 to 7.
        if (i == 8) {
            if (private_key) {
                fields.push_back(field(i, *private_key));
            } else {
                fields.push_back(field(i, {}));  // an empty field of that kind
            }
            continue;
        }
        // Each other field holds three bytes of 0x10 plus its position, so position 2 holds 121212
        // and position 9 holds 191919; the hex in the DGI lists below shows which field became
        // which item.
        fields.push_back(field(i, Bytes(3, static_cast<std::uint8_t>(0x10 + i))));
    }
    if (!private_key) {
        fields.erase(fields.begin() + 8, fields.end());  // no "Fob Priv Key" field at all
    }
    return fields;
}

// Each item renders as dgi hex, data hex and an :enc suffix when marked for encryption, so item
// lists compare as plain strings.
std::vector<std::string> dgis(const provision::ProvisioningInput& input) {
    std::vector<std::string> out;
    for (const auto& item : input.items) {
        out.push_back(bytes::to_hex(item.dgi) + ":" + bytes::to_hex(item.data.view()) +
                      (item.encrypt ? ":enc" : ""));
    }
    return out;
}

TEST(ProvisioningInputFromContainer, PrivateKeyFirstThenTheOtherItemsInTheirOrder) {
    const LogCapture logs;
    const Bytes key = card_ready_key();
    const auto input = prepare_provisioning_input(container_fields(key), s_dek(),
                                                  provision::testing::keys(), "vopa-0420");
    ASSERT_TRUE(input) << input.error();
    // The key comes first as A003 with the container's bytes unchanged. The other items carry
    // positions 2, 9, 11, 12 and 10 in that order, and fields at the remaining positions produce
    // no item.
    EXPECT_THAT(dgis(*input),
                ::testing::ElementsAre("a003:" + bytes::to_hex(key), "a001:121212", "a002:191919",
                                       "a004:1b1b1b", "a005:1c1c1c", "a006:1a1a1a"));
    EXPECT_EQ(input->transaction_id, "vopa-0420");
    ASSERT_EQ(input->post_commands.size(), 2U);
    // Each command is compared as its four header bytes followed by its data hex; the two data
    // strings differ only in their first byte.
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& c = input->post_commands[i];
        EXPECT_EQ(fmt::format("{:02x}{:02x}{:02x}{:02x}{}", c.cla, c.ins, c.p1, c.p2,
                              bytes::to_hex(c.data)),
                  i == 0 ? "00db00000a0101" : "00db00000b0101");
    }
    EXPECT_TRUE(input->session_keys == provision::testing::keys());
    // The S-DEK is passed through unchanged as the input's dek, and the key version is 0.
    EXPECT_EQ(bytes::to_hex(input->dek), bytes::to_hex(kSDek));
    EXPECT_EQ(input->key_version, 0);
    // Exactly one INFO line on the worker target reports the key's size and form.
    const auto line =
        logs.with_message("VOPA private key: 48 bytes, AES-CBC(IV=0)+M2 \u2014 forwarded as-is");
    ASSERT_EQ(line.size(), 1U);
    EXPECT_EQ(line[0].target, "pn_dev_station::worker");
    EXPECT_EQ(line[0].level, log::Level::Info);
}

TEST(ProvisioningInputFromContainer, WithoutPrivateKeyFieldThereIsNoA003AndNoLogLine) {
    const LogCapture logs;
    // No field at position 8, and empty session keys.
    const auto input = prepare_provisioning_input(container_fields(std::nullopt), s_dek(), {}, "t");
    ASSERT_TRUE(input) << input.error();
    // With the fields cut at position 8 only the position-2 item remains, nothing becomes A003,
    // and no key line is logged.
    EXPECT_THAT(dgis(*input), ::testing::ElementsAre("a001:121212"));
    EXPECT_TRUE(
        logs.with_message("VOPA private key: 48 bytes, AES-CBC(IV=0)+M2 \u2014 forwarded as-is")
            .empty());
}

// A named key and the exact error prepare_provisioning_input must return for it.
struct KeyCase {
    std::string name;
    Bytes key;
    std::string error;
};
void PrintTo(const KeyCase& c, std::ostream* os) {
    *os << c.name;
}

Bytes plain_with(std::size_t marker_at, std::size_t extra_at = 0) {
    // 0x5A up to marker_at, 0x80 at marker_at, zeros after, and 0x01 at extra_at when that is
    // nonzero, so an extra byte cannot be placed at index 0. Only marker_at 32 with no extra byte
    // gives the accepted layout.
    Bytes plain(48, 0x00);
    std::fill(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(marker_at), 0x5A);
    plain[marker_at] = 0x80;
    if (extra_at != 0) {
        plain[extra_at] = 0x01;
    }
    return plain;
}

const std::string kPaddingText =
    "VOPA private key: S-DEK decryption has no valid ISO 9797-1 M2 padding (wrong key or format?)";

class PrivateKeyCheck : public ::testing::TestWithParam<KeyCase> {};

TEST_P(PrivateKeyCheck, RejectsTheKeyBeforeAnythingIsSent) {
    const auto input =
        prepare_provisioning_input(container_fields(GetParam().key), s_dek(), {}, "t");
    ASSERT_FALSE(input);
    EXPECT_EQ(input.error(), GetParam().error);
}

// Length is checked first and reported with the actual count. Any 48-byte value whose decryption
// lacks the accepted layout gets the padding text, including a valid layout left unencrypted,
// because the check runs on the decryption.
INSTANTIATE_TEST_SUITE_P(
    Cases, PrivateKeyCheck,
    ::testing::Values(
        KeyCase{"47_bytes", Bytes(47, 0x01),
                "VOPA private key: expected 48 card-ready bytes, got 47"},
        KeyCase{"49_bytes", Bytes(49, 0x01),
                "VOPA private key: expected 48 card-ready bytes, got 49"},
        KeyCase{"empty", Bytes{}, "VOPA private key: expected 48 card-ready bytes, got 0"},
        KeyCase{"marker_at_31", encrypt_under_dek(plain_with(31)), kPaddingText},
        KeyCase{"marker_at_33", encrypt_under_dek(plain_with(33)), kPaddingText},
        KeyCase{"byte_40_not_zero", encrypt_under_dek(plain_with(32, 40)), kPaddingText},
        KeyCase{"plaintext_not_encrypted", plain_with(32), kPaddingText}),
    [](const auto& row) { return row.param.name; });

TEST(PreparedSource, HandsOutAFullCopyWhateverTheUid) {
    auto input = prepare_provisioning_input(container_fields(card_ready_key()), s_dek(),
                                            provision::testing::keys(), "x");
    ASSERT_TRUE(input);
    const auto expected_items = dgis(*input);
    PreparedInputSource source(std::move(*input));
    // An empty and a two-byte UID both receive the full input, and fetching twice shows the first
    // fetch leaves the stored input intact.
    for (const Bytes& uid : {Bytes{}, unhex("0102")}) {
        const auto copy = source.fetch(uid);
        ASSERT_TRUE(copy);
        EXPECT_EQ(dgis(*copy), expected_items);
        EXPECT_EQ(copy->transaction_id, "x");
        EXPECT_EQ(copy->post_commands.size(), 2U);
        EXPECT_TRUE(copy->session_keys == provision::testing::keys());
    }
}

// ---- Whole runs
// ------------------------------------------------------------------------------------

class FactoryRun : public ::testing::Test {
  protected:
    void SetUp() override {
        // When reject_payload is set, commands whose second and third bytes are E2 and 00 get
        // 6A80. Otherwise the validation applet's answer is used when it has one, and nullopt is
        // returned for the rest.
        fob.override_answer = [this](bytes::ByteView c) -> std::optional<Bytes> {
            if (reject_payload && c.size() > 2 && c[1] == 0xE2 && c[2] == 0x00) {
                return unhex("6a80");
            }
            if (auto a = applet.answer(c)) {
                return *a;
            }
            return std::nullopt;
        };
        // The fake card hands every command to the fob model, whose override above is consulted.
        card->respond = [this](bytes::ByteView c) { return fob.answer(c); };
        // The store step is begun before each run, so it is the first entry of the step list in
        // every test.
        begin_step(*steps, kStoreStep);
    }

    std::expected<ProvisionReport, std::string> run(
        std::expected<DevProfileKeys, std::string> profile, std::vector<ContainerField> fields) {
        return run_factory_transition_with_profile(
            std::move(profile), FakeCard::connect(card),
            scp03::Scp03Channel::with_session_keys(provision::testing::keys(), 1),
            unhex("04f364f29e7ee6"), "Fake Reader 00", fields, provision::testing::keys(), writer,
            card);
    }

    static DevProfileKeys profile_keys() {
        DevProfileKeys keys;
        // 32 bytes of other key material, then the S-DEK at offset 32, so the run decrypts with
        // the key the fixtures encrypt under.
        const Bytes all = unhex("f8ae264171db701a3a4ab02ed57ea3c3bf4675d41ac22f867a1a173437d94df0");
        std::copy(all.begin(), all.end(), keys.begin());
        std::copy(kSDek.begin(), kSDek.end(), keys.begin() + 32);
        return keys;
    }

    std::vector<Step> step_list() const { return snapshot_steps(*steps); }

    FobModel fob;
    ValidationFob applet;
    bool reject_payload = false;
    std::shared_ptr<FakeCard> card = FakeCard::make();
    SharedSteps steps = make_step_list();
    StepWriter writer{*steps};
};

TEST_F(FactoryRun, ErrorsBeforeTheEngineFailTheStepAndReleaseTheConnection) {
    const std::vector<
        std::pair<std::expected<DevProfileKeys, std::string>, std::vector<ContainerField>>>
        cases = {
            {std::unexpected(std::string("C7E3 profile not found in dev_profiles.toml")),
             container_fields(card_ready_key())},
            {profile_keys(), container_fields(Bytes(47, 0x00))},
            {profile_keys(), container_fields(plain_with(32))},
        };
    const std::vector<std::string> texts = {
        "C7E3 profile not found in dev_profiles.toml",
        "VOPA private key: expected 48 card-ready bytes, got 47", kPaddingText};
    // Each case must fail before any command reaches the card, mark the store step failed with
    // that same text, and disconnect once.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(texts[i]);
        // Compared as an increment because the card is shared across the three cases.
        const int disconnects = card->disconnects;
        const auto report = run(cases[i].first, cases[i].second);
        ASSERT_FALSE(report);
        EXPECT_EQ(report.error(), texts[i]);
        EXPECT_THAT(step_list(), ::testing::ElementsAre(Step{std::string(kStoreStep),
                                                             StepStatus::failed(texts[i]), false}));
        EXPECT_TRUE(card->received.empty());
        EXPECT_EQ(card->disconnects, disconnects + 1);
    }
    // One release per case, three in all.
    EXPECT_EQ(card->releases, 3);
}

TEST_F(FactoryRun, SuccessfulRunIsValidatedAndReported) {
    const Bytes key = card_ready_key();
    const auto report = run(profile_keys(), container_fields(key));
    ASSERT_TRUE(report) << report.error();

    EXPECT_TRUE(report->success) << report->error.value_or("");
    EXPECT_EQ(report->stage, "POST_PERSONALIZATION");
    // The transaction id comes from this process's id, formatted as transaction_id_for does.
    EXPECT_EQ(report->transaction_id, transaction_id_for(static_cast<std::uint64_t>(::getpid())));
    EXPECT_EQ(report->uid, "04f364f29e7ee6");
    EXPECT_EQ(report->error, std::nullopt);
    EXPECT_EQ(report->container_uuid, std::nullopt);
    EXPECT_EQ(report->desn, "DESN-1");
    EXPECT_EQ(report->spid, "SP-9");
    EXPECT_EQ(report->power_saving, "enabled (0x0001 \xE2\x86\x92 0x0003)");
    EXPECT_THAT(report->audit_json, ::testing::StartsWith(fmt::format(R"({{
  "transaction_id": "{}",
  "fob_uid": "04f364f29e7ee6",
  "timestamp_iso8601": ")",
                                                                      report->transaction_id)));
    EXPECT_THAT(report->audit_json, ::testing::HasSubstr(R"("overall_result": "Success",
  "stage_reached": "PostPersonalization",
  "sleep_mode": {)"));
    // Store step done, a Data Validation entry left pending with the bool set, and the signature
    // check done.
    EXPECT_THAT(step_list(), ::testing::ElementsAre(
                                 Step{std::string(kStoreStep), StepStatus::done(), false},
                                 Step{"Data Validation", StepStatus::pending(), true},
                                 Step{"Verify certs + signature", StepStatus::done(), false}));

    // The private key went out first and as the container holds it; then FACTORY and the two
    // post-personalization commands, plain. The validation used a connection of its own.
    std::vector<std::string> sent;
    for (const auto& c : card->received) {
        sent.push_back(bytes::to_hex(c));
    }
    // The first command starting 84e20000 carries the key. From hex offset 10 come a003, the
    // length 30 (hex for 48), and the 96 hex digits of the 48-byte key, so the key was not
    // re-encrypted.
    const auto first_store = std::find_if(
        sent.begin(), sent.end(), [](const std::string& s) { return s.starts_with("84e20000"); });
    ASSERT_NE(first_store, sent.end());
    EXPECT_EQ(first_store->substr(10, 6 + 96), "a00330" + bytes::to_hex(key));
    EXPECT_EQ(std::count_if(sent.begin(), sent.end(),
                            [](const std::string& s) { return s.starts_with("84e280"); }),
              1);
    // The two post commands go out plain and back to back, and the next command seen is
    // 00a4040005f00000042100.
    const auto post = std::find(sent.begin(), sent.end(), "00db0000030a0101");
    ASSERT_NE(post, sent.end());
    EXPECT_EQ(*(post + 1), "00db0000030b0101");
    EXPECT_EQ(*(post + 2), "00a4040005f00000042100");
    // Two disconnects and two releases: one for the run's own connection and one for the
    // validation's separate connection.
    EXPECT_EQ(card->disconnects, 2);
    EXPECT_EQ(card->releases, 2);
    // With the first post command at index p, the run's connection sent p+2 commands, ending with
    // the second post command; apdu_count is twice that.
    EXPECT_EQ(report->apdu_count, 2 * static_cast<std::uint64_t>(post - sent.begin() + 2));
}

TEST_F(FactoryRun, EngineFailureFailsTheStepWithoutValidation) {
    reject_payload = true;
    const auto report = run(profile_keys(), container_fields(card_ready_key()));
    ASSERT_TRUE(report) << report.error();
    const std::string text =
        "card rejected command (PAYLOAD_DELIVERY): 6A 80 (incorrect values in data field)";
    EXPECT_FALSE(report->success);
    EXPECT_EQ(report->stage, "PAYLOAD_DELIVERY");
    EXPECT_EQ(report->error, text);
    // An engine failure leaves no power-saving text and an empty DESN, while the audit JSON still
    // records Failure with its stage and error.
    EXPECT_EQ(report->power_saving, std::nullopt);
    EXPECT_EQ(report->desn, "");
    EXPECT_THAT(report->audit_json, ::testing::HasSubstr(R"("overall_result": "Failure",
  "stage_reached": "PayloadDelivery",
  "error": ")" + text + "\",\n"));
    EXPECT_THAT(step_list(), ::testing::ElementsAre(
                                 Step{std::string(kStoreStep), StepStatus::failed(text), false}));
    // ga_commands stays 0 and only one disconnect happened, so no validation ran after the
    // failure.
    EXPECT_EQ(applet.ga_commands, 0);
    EXPECT_EQ(card->disconnects, 1);
}

TEST_F(FactoryRun, ValidationFailureMakesTheReportUnsuccessful) {
    // Flips one bit in byte 20 of the applet's answer so the signature check fails.
    applet.ga_answer = [](bytes::ByteView, const Bytes& a) {
        Bytes b = a;
        b[20] ^= 0x01;
        return std::optional<Bytes>(b);
    };
    const auto report = run(profile_keys(), container_fields(card_ready_key()));
    ASSERT_TRUE(report) << report.error();
    EXPECT_FALSE(report->success);
    EXPECT_EQ(report->stage, "POST_PERSONALIZATION");
    EXPECT_EQ(report->error, "Validation failed: ECDSA verify failed");
    EXPECT_EQ(report->desn, "DESN-1");
    // The audit record still says Success because the engine run succeeded; only the report's
    // success and error reflect the failed validation.
    EXPECT_THAT(report->audit_json, ::testing::HasSubstr(R"("overall_result": "Success",)"));
    EXPECT_THAT(step_list(),
                ::testing::ElementsAre(Step{std::string(kStoreStep), StepStatus::done(), false},
                                       Step{"Data Validation", StepStatus::pending(), true},
                                       Step{"Verify certs + signature",
                                            StepStatus::failed("signature invalid"), false}));
}

TEST_F(FactoryRun, PublicEntryTakesTheS_DekOfTheDevelopmentProfile) {
    // The development profile file of the source tree holds C7E3.
    const auto report = run_factory_transition(
        FakeCard::connect(card),
        scp03::Scp03Channel::with_session_keys(provision::testing::keys(), 1),
        unhex("04f364f29e7ee6"), "Fake Reader 00", container_fields(card_ready_key()),
        provision::testing::keys(), writer, card);
    ASSERT_TRUE(report) << report.error();
    EXPECT_TRUE(report->success) << report->error.value_or("");
}

}  // namespace
}  // namespace pn::station
