// The factory transition: private-key check, engine input, engine run, audit record JSON,
// report, validation.
#include "pn/station/factory_transition.hpp"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "openssl_support.hpp"
#include "pn/log/log.hpp"
#include "pn/station/card_ops.hpp"
#include "pn/station/provision_attempt.hpp"
#include "pn/station/steps.hpp"
#include "pn/station/validation.hpp"
#include "process.hpp"

namespace pn::station {
namespace {

constexpr std::string_view kWorkerTarget = "pn_dev_station::worker";

// The 48 card-ready bytes are the 32 key bytes plus one 16-byte block of M2 padding, 0x80 followed
// by 15 zeros.
constexpr std::size_t kCardReadyKeyLen = 48;
constexpr std::size_t kPrivateKeyLen = 32;

constexpr std::string_view kPaddingError =
    "VOPA private key: S-DEK decryption has no valid ISO 9797-1 M2 padding (wrong key or format?)";

// Personalization items after the private key, in payload order.
struct ItemSource {
    std::array<std::uint8_t, 2> dgi;
    FieldKind::Tag kind;
};
// Only the first field of each kind is forwarded, in this order after the private key; a kind
// absent from the container is skipped without error.
constexpr std::array<ItemSource, 5> kItemSources = {{
    {{0xA0, 0x01}, FieldKind::Tag::Spid},
    {{0xA0, 0x02}, FieldKind::Tag::FobPubCert},
    {{0xA0, 0x04}, FieldKind::Tag::DraNfcIca},
    {{0xA0, 0x05}, FieldKind::Tag::DraNfcRoot},
    {{0xA0, 0x06}, FieldKind::Tag::Irk},
}};
constexpr std::array<std::uint8_t, 2> kPrivateKeyDgi = {0xA0, 0x03};

const ContainerField* first_of(std::span<const ContainerField> fields, FieldKind::Tag kind) {
    const auto it = std::find_if(fields.begin(), fields.end(), [kind](const ContainerField& f) {
        return f.kind == FieldKind(kind);
    });
    return it == fields.end() ? nullptr : &*it;
}

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* p) const { ::EVP_CIPHER_CTX_free(p); }
};

// AES-128-CBC decryption, zero IV, no padding removal. The cipher state is freed (and wiped by
// OpenSSL) on every path; the plaintext lives in a wiping buffer.
std::expected<bytes::SecureBytes, std::string> aes128_cbc_decrypt(const bytes::Key16& key,
                                                                  bytes::ByteView data) {
    const std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(::EVP_CIPHER_CTX_new());
    const std::array<std::uint8_t, 16> iv{};
    // One block of spare room for DecryptFinal; the resize keeps only the written plus tail bytes.
    // With padding off, input that is not a whole number of 16-byte blocks makes the final step
    // fail.
    bytes::SecureBytes out(data.size() + 16);
    int written = 0;
    int tail = 0;
    if (!ctx ||
        ::EVP_DecryptInit_ex(ctx.get(), ::EVP_aes_128_cbc(), nullptr, key.data(), iv.data()) != 1 ||
        ::EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        ::EVP_DecryptUpdate(ctx.get(), out.data(), &written, data.data(),
                            static_cast<int>(data.size())) != 1 ||
        ::EVP_DecryptFinal_ex(ctx.get(), out.data() + written, &tail) != 1) {
        return std::unexpected(
            fmt::format("AES-CBC decrypt: {}", openssl_error_string("unknown cipher error")));
    }
    out.resize(static_cast<std::size_t>(written + tail));
    return out;
}

// The container's private key must decrypt under the S-DEK to 32 key bytes with M2 padding.
std::expected<void, std::string> check_private_key(const ContainerField& field,
                                                   const bytes::Key16& s_dek) {
    if (field.data.size() != kCardReadyKeyLen) {
        return std::unexpected(fmt::format("VOPA private key: expected {} card-ready bytes, got {}",
                                           kCardReadyKeyLen, field.data.size()));
    }
    const auto plain = aes128_cbc_decrypt(s_dek, field.data.view());
    if (!plain) {
        return std::unexpected(
            fmt::format("VOPA private key: S-DEK decrypt failed: {}", plain.error()));
    }
    const auto& p = *plain;
    // Only the padding is checked: byte 32 must be 0x80 and bytes 33 to 47 zero. The 32 key bytes
    // are never examined, and the plaintext is discarded when this returns.
    const bool padded =
        p.size() == kCardReadyKeyLen && p[kPrivateKeyLen] == 0x80 &&
        std::all_of(p.begin() + kPrivateKeyLen + 1, p.end(), [](std::uint8_t b) { return b == 0; });
    if (!padded) {
        return std::unexpected(std::string(kPaddingError));
    }
    PN_INFO(kWorkerTarget, "VOPA private key: {} bytes, AES-CBC(IV=0)+M2 — forwarded as-is",
            kCardReadyKeyLen);
    return {};
}

std::string_view stage_json_name(provision::Stage stage) {
    using provision::Stage;
    switch (stage) {
        case Stage::ReadUid:
            return "ReadUid";
        case Stage::FetchKeys:
            return "FetchKeys";
        case Stage::InitializeUpdate:
            return "InitializeUpdate";
        case Stage::ExternalAuthenticate:
            return "ExternalAuthenticate";
        case Stage::SleepModeConfig:
            return "SleepModeConfig";
        case Stage::PayloadDelivery:
            return "PayloadDelivery";
        case Stage::LifecycleTransition:
            return "LifecycleTransition";
        case Stage::PostPersonalization:
            return "PostPersonalization";
    }
    // Reached only for a value outside the named enumerators.
    return "ReadUid";
}

// success is true only when the engine's overall result is Success; apdu_count is the length of
// the trace.
ProvisionReport report_of(const provision::AuditRecord& record) {
    ProvisionReport report;
    report.stage = std::string(provision::stage_text(record.stage_reached));
    report.transaction_id = record.transaction_id;
    report.uid = bytes::to_hex(record.fob_uid);
    report.audit_json = audit_record_json(record);
    report.error = record.error;
    report.power_saving = power_saving_text(record.sleep_mode);
    report.apdu_count = record.apdu_trace.size();
    report.success = record.overall_result == provision::OverallResult::Success;
    return report;
}

}  // namespace

// Ignores its argument and returns a copy of the stored input on each call.
std::expected<provision::ProvisioningInput, provision::SourceError> PreparedInputSource::fetch(
    bytes::Bytes) {
    return input_;
}

// At least four lowercase hex digits: process id 42 gives "vopa-002a", and 0x12345 gives
// "vopa-12345".
std::string transaction_id_for(std::uint64_t process_id) {
    return fmt::format("vopa-{:04x}", process_id);
}

// Both values are printed as four uppercase hex digits; when nothing was written only the after
// value appears, for example "already enabled (0x0003)".
std::optional<std::string> power_saving_text(
    const std::optional<provision::SleepModeReport>& report) {
    if (!report) {
        return std::nullopt;
    }
    if (report->written) {
        return fmt::format("enabled (0x{:04X} \u2192 0x{:04X})", report->before, report->after);
    }
    return fmt::format("already enabled (0x{:04X})", report->after);
}

// Puts the private key first under A0 03, followed by whichever kItemSources fields exist. A
// present private-key field that fails its check aborts before any item is added; without that
// field no check is made and no A0 03 item is sent. The same two post-personalization commands,
// key version 0 and the given S-DEK are set for every fob.
std::expected<provision::ProvisioningInput, std::string> prepare_provisioning_input(
    std::span<const ContainerField> fields, const bytes::Key16& s_dek,
    scp03::SessionKeys session_keys, std::string transaction_id) {
    provision::ProvisioningInput input;
    if (const auto* key = first_of(fields, FieldKind::Tag::FobPrivKey)) {
        if (auto checked = check_private_key(*key, s_dek); !checked) {
            return std::unexpected(std::move(checked.error()));
        }
        // Forwarded still encrypted under the S-DEK, exactly as the container holds it.
        input.items.push_back(
            {bytes::Bytes(kPrivateKeyDgi.begin(), kPrivateKeyDgi.end()), key->data, false});
    }
    for (const auto& source : kItemSources) {
        if (const auto* field = first_of(fields, source.kind)) {
            input.items.push_back(
                {bytes::Bytes(source.dgi.begin(), source.dgi.end()), field->data, false});
        }
    }
    input.transaction_id = std::move(transaction_id);
    input.post_commands = {
        provision::PostPersonalizationCommand{{0x0A, 0x01, 0x01}, 0x00, 0xDB, 0x00, 0x00},
        provision::PostPersonalizationCommand{{0x0B, 0x01, 0x01}, 0x00, 0xDB, 0x00, 0x00},
    };
    input.session_keys = std::move(session_keys);
    input.dek = s_dek;
    input.key_version = 0;
    return input;
}

std::expected<ProvisionReport, std::string> run_factory_transition(
    transport::PcscTransport transport, scp03::Scp03Channel channel, bytes::Bytes fob_uid,
    std::string_view reader, std::span<const ContainerField> fields,
    scp03::SessionKeys session_keys, StepWriter& steps, std::shared_ptr<transport::PcscApi> api,
    const OwnFob* own_fob) {
    return run_factory_transition_with_profile(
        reinstall_profile_keys(), std::move(transport), std::move(channel), std::move(fob_uid),
        reader, fields, std::move(session_keys), steps, std::move(api), own_fob);
}

// Runs its phases in order: take the S-DEK, prepare the input, run the engine, then validate.
// Errors before the engine mark the store step failed and return an error; after the engine the
// result is always a report, failed or not, so the caller still gets its audit JSON.
std::expected<ProvisionReport, std::string> run_factory_transition_with_profile(
    std::expected<DevProfileKeys, std::string> profile_keys, transport::PcscTransport transport,
    scp03::Scp03Channel channel, bytes::Bytes fob_uid, std::string_view reader,
    std::span<const ContainerField> fields, scp03::SessionKeys session_keys, StepWriter& steps,
    std::shared_ptr<transport::PcscApi> api, const OwnFob* own_fob) {
    // Before the engine runs, an error must not leave the step in progress. The transport,
    // channel and keys handed over are released on return (their owners close and wipe them).
    const auto fail_before_run =
        [&steps](std::string text) -> std::expected<ProvisionReport, std::string> {
        steps.fail(kStoreStep, text);
        return std::unexpected(std::move(text));
    };
    if (!profile_keys) {
        return fail_before_run(std::move(profile_keys.error()));
    }
    // Only the S-DEK is used: the S-ENC and S-MAC copies go at once.
    bytes::Key16 s_dek;
    // Bytes 32 to 47 of the profile keys are the S-DEK, the slot find_in_profiles fills.
    std::copy_n(profile_keys->begin() + 32, 16, s_dek.begin());
    profile_keys = std::unexpected(std::string());

    auto input = prepare_provisioning_input(fields, s_dek, std::move(session_keys),
                                            transaction_id_for(platform::process_id()));
    if (!input) {
        return fail_before_run(std::move(input.error()));
    }

    // The same engine settings for every run: blocks of at most 245 bytes, security level 1,
    // payload_only off, and sleep-mode configuration on.
    provision::RunContext context{
        .source = std::make_unique<PreparedInputSource>(std::move(*input)),
        .fob_uid = std::move(fob_uid),
        .transport = std::move(transport),
        .max_block_len = 245,
        .security_level = 1,
        .payload_only = false,
        .configure_sleep_mode = true,
        .channel = provision::ChannelSetup::established(std::move(channel)),
    };
    input = std::unexpected(std::string());  // the source holds its own copy
    // The engine consumes the context and returns a record on failure too; the outcome is read
    // from overall_result.
    const provision::AuditRecord record = provision::run_with_channel(std::move(context));

    ProvisionReport report = report_of(record);
    if (!report.success) {
        // An engine failure without an error text is recorded on the step as "unknown".
        steps.fail(kStoreStep, report.error.value_or("unknown"));
        return report;
    }
    steps.done(kStoreStep);
    // The validation connects by reader name: once a newer fob was detected, its commands would
    // reach that fob and could end its secure channel. A superseded job touches the card no more.
    if (steps.stopped()) {
        report.success = false;
        report.error = std::string(kSupersededText);
        return report;
    }
    // The DESN and SPID are kept even when validation fails; a validation failure overrides the
    // engine's success.
    ValidationOutcome outcome = validate_fob(reader, steps, std::move(api), own_fob);
    report.desn = std::move(outcome.desn);
    report.spid = std::move(outcome.spid);
    if (outcome.failure) {
        report.success = false;
        report.error = std::move(outcome.failure);
    }
    return report;
}

// Keys appear in insertion order because of ordered_json. error, sleep_mode and each entry's label
// are written only when present, while sw is always written, as [sw1, sw2] or null.
std::string audit_record_json(const provision::AuditRecord& record) {
    using Json = nlohmann::ordered_json;
    Json root = Json::object();
    root["transaction_id"] = record.transaction_id;
    root["fob_uid"] = bytes::to_hex(record.fob_uid);
    root["timestamp_iso8601"] = record.timestamp_iso8601;
    root["overall_result"] =
        record.overall_result == provision::OverallResult::Success ? "Success" : "Failure";
    root["stage_reached"] = stage_json_name(record.stage_reached);
    if (record.error) {
        root["error"] = *record.error;
    }
    if (record.sleep_mode) {
        root["sleep_mode"] = Json{{"before", record.sleep_mode->before},
                                  {"after", record.sleep_mode->after},
                                  {"written", record.sleep_mode->written}};
    }
    Json trace = Json::array();
    for (const auto& entry : record.apdu_trace) {
        Json item = Json::object();
        item["direction"] = provision::direction_text(entry.direction);
        item["apdu"] = provision::apdu_text(entry);
        if (entry.sw) {
            item["sw"] = Json::array({entry.sw->first, entry.sw->second});
        } else {
            item["sw"] = nullptr;
        }
        if (entry.label) {
            item["label"] = *entry.label;
        }
        trace.push_back(std::move(item));
    }
    root["apdu_trace"] = std::move(trace);
    // Invalid UTF-8 in a text becomes U+FFFD instead of throwing: the output stays valid JSON.
    return root.dump(2, ' ', false, Json::error_handler_t::replace);
}

}  // namespace pn::station
