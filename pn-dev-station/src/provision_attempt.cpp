/*
 * Runs one provisioning attempt on the fob lying on a named PC/SC reader. It connects to and
 * resets the card and reads the card's identity. It then opens an SCP03 exchange whose session
 * keys come from a container the authenticated client asks for, checks that container's signature
 * and keys against the card, and hands the authenticated channel to the factory transition. A
 * StepWriter records each step, and its stop check is asked before connecting, before the
 * container request and before the transition. Failures come back as AttemptError, flagged when
 * they arise in the card exchange before the transition.
 */
#include "pn/station/provision_attempt.hpp"

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "file_read.hpp"
#include "pn/bytes/bytes.hpp"
#include "pn/bytes/codec.hpp"
#include "pn/log/log.hpp"
#include "pn/scp03/aes.hpp"
#include "pn/scp03/derive.hpp"
#include "pn/scp03/wire.hpp"
#include "pn/station/card_ops.hpp"
#include "pn/station/steps.hpp"

namespace pn::station {
namespace {

constexpr std::string_view kTarget = "pn_dev_station::nfc_reader";

constexpr std::string_view kConnectStep = "Connect to card";
constexpr std::string_view kSelectIsdStep = "Select ISD";
constexpr std::string_view kSelectAppletStep = "Select Key Fob Applet";
constexpr std::string_view kVopaHeading = "Get VOPA Data";
constexpr std::string_view kInitStep = "Initialize SCP03";
constexpr std::string_view kGenerateStep = "Generate VOPA Container";
constexpr std::string_view kDecryptStep = "Decrypt Container";
constexpr std::string_view kSignatureStep = "Verify Container Signature";
constexpr std::string_view kSessionKeysStep = "Verify Session Keys";
constexpr std::string_view kExternalAuthStep = "External Authenticate";
constexpr std::string_view kProvisionHeading = "Provision Data";

// The applet is selected by these five bytes alone.
constexpr std::array<std::uint8_t, 5> kAppletRid = {0xF0, 0x00, 0x00, 0x04, 0x21};
// An INITIALIZE UPDATE answer shorter than this is refused even when the parser accepts it.
constexpr std::size_t kMinInitializeUpdateAnswer = 32;
// Only the first eight characters of the fob's hex identity go into a transaction id.
constexpr std::size_t kTransactionFobChars = 8;
// Field data shorter than this, so at most 48 bytes, is logged as hex. Longer data is logged only
// by its size.
constexpr std::size_t kPayloadHexLimit = 49;

AttemptResult failed(std::string message, bool card_stage) {
    return std::unexpected(AttemptError{std::move(message), card_stage});
}

// A stop caused by a newer job is reported as a failure outside the card stage.
AttemptResult superseded() {
    return failed(std::string(kSupersededText), false);
}

std::string hex_of(std::span<const std::uint8_t> bytes) {
    return bytes::to_hex(bytes);
}

}  // namespace

// Reads the key file again on each call, so a replaced file is used by the next attempt. An
// unreadable file or non-UTF-8 content gives a message naming the path.
std::expected<std::string, std::string> read_signing_key(const std::string& path) {
    auto text = platform::read_small_file(path);
    if (!text) {
        return std::unexpected(
            fmt::format("signature check: cannot read {}: {}", path, text.error()));
    }
    // Read as text, like the configuration: bytes that are not UTF-8 are a read error.
    if (!bytes::is_valid_utf8(text->view())) {
        return std::unexpected(fmt::format(
            "signature check: cannot read {}: stream did not contain valid UTF-8", path));
    }
    return std::string(text->begin(), text->end());
}

// Example: station "S1", identity "0102030405060708AB" and time 42 give "S1-01020304-42". An
// identity shorter than eight characters is used whole.
std::string attempt_transaction_id(std::string_view station_id, std::string_view identity_text,
                                   std::uint64_t unix_time) {
    return fmt::format("{}-{}-{}", station_id, identity_text.substr(0, kTransactionFobChars),
                       unix_time);
}

// A clock set before the epoch gives 0 rather than a wrapped-around value.
std::uint64_t unix_time_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

std::string extra_json(const ExtraValues& values) {
    // nlohmann's default object keeps its keys sorted by byte order.
    const nlohmann::json extra = {
        {"fob",
         {{"key_version", std::to_string(values.key_version)},
          {"qzt", values.qzt},
          {"uid", values.uid}}},
        {"keyBundleType", values.key_bundle_type},
        {"scp03",
         {{"card_challenge", values.card_challenge},
          {"card_cryptogram", values.card_cryptogram},
          {"host_challenge", values.host_challenge},
          {"sequence_counter", values.sequence_counter}}},
        {"station_id", values.station_id},
        {"transaction_id", values.transaction_id},
    };
    // The dump is compact, with no indent. It leaves non-ASCII text unescaped and replaces invalid
    // UTF-8 rather than throwing, so a stray byte in a field cannot abort the request. key_version
    // is sent as decimal text.
    return extra.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Session keys, the host cryptogram and the IRK show only their size. The fob private key is
// marked card-ready with its size. Every other field is shown as hex below the limit, or as a byte
// count from 49 bytes on.
std::string payload_field_line(const ContainerField& field) {
    const auto label = field_kind_label(field.kind);
    switch (field.kind.tag()) {
        case FieldKind::Tag::SEnc:
        case FieldKind::Tag::SMac:
        case FieldKind::Tag::SRmac:
        case FieldKind::Tag::HostCrypto:
        case FieldKind::Tag::Irk:
            return fmt::format("  field[{}] {}: <redacted, {} bytes>", field.index, label,
                               field.data.size());
        case FieldKind::Tag::FobPrivKey:
            return fmt::format("  field[{}] {}: <card-ready, {} bytes>", field.index, label,
                               field.data.size());
        default:
            break;
    }
    if (field.data.size() < kPayloadHexLimit) {
        return fmt::format("  field[{}] {}: {}", field.index, label, hex_of(field.data.view()));
    }
    return fmt::format("  field[{}] {}: {} bytes", field.index, label, field.data.size());
}

AttemptResult provision_attempt(std::string_view reader_name, const StationContext& context,
                                const AttemptOptions& options) {
    // Options may supply the PC/SC api. Otherwise the system api is used, and the same api is
    // passed on to the factory transition.
    const auto api = options.api ? options.api : transport::system_pcsc_api();
    // The writer accepts a null step list, and it writes nothing once the attempt is superseded.
    StepWriter progress(context.steps.get(), options.superseded);

    // 1-3: connection, reset, reader UID.
    if (progress.stopped()) {
        return superseded();
    }
    progress.begin(kConnectStep);
    auto connected = transport::PcscTransport::connect(reader_name, api);
    if (!connected) {
        const auto text = connected.error().display();
        progress.fail(kConnectStep, text);
        return failed(fmt::format("connect: {}", text), true);
    }
    transport::PcscTransport transport = std::move(*connected);
    // A later attempt of the job connects by the reader's name: the fob lifted, another may lie
    // there now, and neither a newer job's card nor a stranger is this attempt's to reset.
    if (progress.stopped()) {
        return superseded();
    }
    // own_fob ties the attempts of a job to one fob. The first connection remembers the reader's
    // UID after the reset. Every later connection must be confirmed as the same fob before it may
    // reset the card.
    const bool first_connection = options.own_fob && !options.own_fob->remembered();
    if (options.own_fob && !first_connection) {
        if (auto same = options.own_fob->confirm(transport); !same) {
            progress.fail(kConnectStep, same.error());
            return failed(fmt::format("connect: {}", same.error()), true);
        }
    }
    // A failed cold reset is only logged, and the attempt goes on with the connection it has.
    if (auto reset = transport.cold_reset(); !reset) {
        PN_WARN(kTarget, "cold_reset failed: {}", reset.error().display());
    }
    // An unreadable UID becomes empty bytes rather than stopping the attempt.
    const bytes::Bytes reader_uid = transport.read_uid().value_or(bytes::Bytes{});
    if (first_connection) {
        options.own_fob->remember(reader_uid);
    }
    progress.done(kConnectStep);

    // 4: who the fob is.
    progress.begin(kSelectIsdStep);
    // read_fob_identity yields a value, not a result, so this step is marked done unconditionally.
    FobIdentity identity = read_fob_identity(transport);
    progress.done(kSelectIsdStep);
    const std::string identity_text = hex_of(identity.chip_id);
    PN_INFO(kTarget, "Card UID: {}, QZT: {}", identity_text, identity.qzt_text);

    // 5: the applet; any status word will do.
    progress.begin(kSelectAppletStep);
    if (auto selected = transport.transmit(transport::CommandApdu::select(kAppletRid)); !selected) {
        const auto text = fmt::format("PN SELECT: {}", selected.error().display());
        PN_WARN(kTarget, "{}", text);
        progress.fail(kSelectAppletStep, text);
        return failed(text, true);
    }
    progress.done(kSelectAppletStep);

    // 6-10: INITIALIZE UPDATE.
    const std::string reader_uid_text = hex_of(reader_uid);
    progress.heading(kVopaHeading);
    progress.begin(kInitStep);
    const auto challenge = scp03::random_host_challenge();
    if (!challenge) {
        // A failed random source ends the attempt as a card-stage failure.
        return failed(fmt::format("entropy: {}", challenge.error().display()), true);
    }
    const scp03::Challenge host_challenge = *challenge;
    // INITIALIZE UPDATE: CLA 80, INS 50, P1 and P2 zero, the host challenge as data, and Le 0 to
    // ask for the whole answer.
    const auto init_command =
        transport::CommandApdu(0x80, 0x50, 0x00, 0x00).with_data(host_challenge).with_le(0);
    const auto init = transport.transmit(init_command);
    if (!init) {
        const auto text = fmt::format("INIT UPDATE: {}", init.error().display());
        PN_WARN(kTarget, "{}", text);
        progress.fail(kInitStep, text);
        return failed(text, true);
    }
    // The status bytes are split first so the failure text can show them, for example "SW 6985".
    const auto [sw1, sw2] = init->sw.to_bytes();
    const auto parsed_init = scp03::InitializeUpdateResponse::parse(init->data);
    // A success status is not enough: the answer must also hold at least 32 bytes and parse.
    if (!init->sw.is_success() || init->data.size() < kMinInitializeUpdateAnswer || !parsed_init) {
        const auto text = fmt::format("INIT UPDATE failed: SW {:02X}{:02X}", sw1, sw2);
        PN_WARN(kTarget, "{}", text);
        progress.fail(kInitStep, text);
        return failed(text, true);
    }
    const scp03::InitializeUpdateResponse& answer = *parsed_init;
    progress.done(kInitStep);

    // 11-13: serial, transaction id and the request's extra object.
    const std::string serial = fob_product_serial(identity_text, reader_uid_text);
    PN_INFO(kTarget, "product serial: {}", serial);
    // The clock is read once, and this id goes into the extra object.
    const std::string transaction_id =
        attempt_transaction_id(context.station_id, identity_text, unix_time_now());
    const std::string extra = extra_json(ExtraValues{
        .key_version = answer.key_version,
        .qzt = identity.qzt_text,
        .uid = identity_text,
        .key_bundle_type = context.key_bundle_type,
        .card_challenge = hex_of(answer.card_challenge),
        .card_cryptogram = hex_of(answer.card_cryptogram),
        .host_challenge = hex_of(host_challenge),
        .sequence_counter = hex_of(answer.sequence_counter),
        .station_id = context.station_id,
        .transaction_id = transaction_id,
    });

    // 14: the container.
    if (progress.stopped()) {
        return superseded();
    }
    progress.begin(kGenerateStep);
    // Without an authenticated client no request is made. The attempt then fails with "not
    // authenticated", outside the card stage.
    auto generated = context.connection.client
                         ? generate_container(*context.connection.client, context.container_type_id,
                                              context.seed_uuid, serial, extra)
                         : std::expected<GeneratedContainer, std::string>(
                               std::unexpected(std::string("not authenticated")));
    if (!generated) {
        const auto text = fmt::format("generate container: {}", generated.error());
        PN_WARN(kTarget, "{}", text);
        progress.fail(kGenerateStep, text);
        // Failures from the container request through the session-key check are flagged outside
        // the card stage, since the card has not refused anything.
        return failed(text, false);
    }
    progress.done(kGenerateStep);
    PN_INFO(kTarget, "Container generated: {}", generated->container_uuid);

    // 15: parse and decrypt.
    progress.begin(kDecryptStep);
    auto container = parse_container(generated->body);
    if (!container) {
        progress.fail(kDecryptStep, container.error());
        return failed(fmt::format("parse: {}", container.error()), false);
    }
    // The payload is decrypted before the signature check. Its fields are not logged or used until
    // the signature has been verified.
    auto payload = decrypt_payload(container->payload, context.container_key.view());
    if (!payload) {
        progress.fail(kDecryptStep, payload.error());
        return failed(fmt::format("decrypt: {}", payload.error()), false);
    }
    progress.done(kDecryptStep);
    const std::string container_uuid = generated->container_uuid;

    // 16: signature, with the key file read afresh.
    progress.begin(kSignatureStep);
    const auto pem = read_signing_key(context.signing_pubkey_path);
    if (!pem) {
        progress.fail(kSignatureStep, pem.error());
        return failed(pem.error(), false);
    }
    if (auto verified = verify_container_signature(*container, *pem); !verified) {
        const auto text = fmt::format("container signature INVALID: {}", verified.error());
        progress.fail(kSignatureStep, text);
        return failed(text, false);
    }
    PN_INFO(kTarget, "container signature VERIFIED ({})", context.signing_pubkey_path);
    progress.done(kSignatureStep);

    // 17: what the container holds, key material redacted.
    PN_INFO(kTarget, "VOPA payload: {} fields", payload->fields.size());
    for (const auto& field : payload->fields) {
        PN_INFO(kTarget, "{}", payload_field_line(field));
    }

    // 18: the container's keys must produce the card's cryptogram.
    progress.begin(kSessionKeysStep);
    // The keys the container carries for this card's session.
    auto keys = extract_session_keys(payload->fields);
    if (!keys) {
        progress.fail(kSessionKeysStep, keys.error());
        return failed(keys.error(), false);
    }
    // The card cryptogram is recomputed from the container's S-MAC key and both challenges. A
    // match shows that the container's keys are the card's session keys. The comparison runs in
    // constant time, so its duration does not depend on where the bytes differ.
    const auto expected_cryptogram =
        scp03::compute_card_cryptogram(keys->s_mac.view(), host_challenge, answer.card_challenge);
    if (!scp03::constant_time_eq(expected_cryptogram, answer.card_cryptogram)) {
        progress.fail(kSessionKeysStep, "card cryptogram mismatch");
        return failed("VOPA session key mismatch: card cryptogram verification failed", false);
    }
    progress.done(kSessionKeysStep);

    // 19: EXTERNAL AUTHENTICATE with C-MAC.
    progress.begin(kExternalAuthStep);
    // The host cryptogram is derived from the same key and challenges. EXTERNAL AUTHENTICATE sends
    // it and gives back the channel used from here on.
    const auto host_cryptogram =
        scp03::compute_host_cryptogram(keys->s_mac.view(), host_challenge, answer.card_challenge);
    auto channel = external_authenticate(transport, *keys, host_cryptogram);
    if (!channel) {
        const auto text = fmt::format("EA: {}", channel.error().display());
        progress.fail(kExternalAuthStep, text);
        return failed(text, true);
    }
    progress.done(kExternalAuthStep);

    // 20-21: the factory transition.
    if (progress.stopped()) {
        return superseded();
    }
    progress.heading(kProvisionHeading);
    progress.begin(kStoreStep);
    PN_INFO(kTarget, "SCP03 established, delivering payload");
    // The transition writes its own steps, and makes its own stop checks, through this attempt's
    // writer. own_fob is passed as a plain pointer and may be null.
    auto transition = run_factory_transition(
        std::move(transport), std::move(*channel), std::move(identity.chip_id), reader_name,
        payload->fields, std::move(*keys), progress, api, options.own_fob.get());
    // An error here ends the attempt outside the card stage. A report whose success is false is
    // still returned as a result, not as an error.
    if (!transition) {
        PN_ERROR(kTarget, "Provisioning error: {}", transition.error());
        return failed(transition.error(), false);
    }
    ProvisionReport report = std::move(*transition);
    if (report.success) {
        PN_INFO(kTarget, "Provisioning succeeded ({} APDUs)", report.apdu_count);
    } else {
        PN_WARN(kTarget, "Provisioning failed at {}: {}", report.stage, report.error.value_or("?"));
    }
    report.container_uuid = container_uuid;

    // 22: usage report for a successful run only.
    if (report.success) {
        // A null flag counts as disabled. The atomic is read once, so one decision covers the
        // whole report.
        const bool report_usage_enabled =
            context.report_usage_enabled && context.report_usage_enabled->load();
        if (report_usage_enabled && context.connection.client) {
            // The serial is computed from the same inputs as before, so it equals the one sent
            // with the container request.
            const std::string usage_serial = fob_product_serial(identity_text, reader_uid_text);
            // A failed usage report is only logged, and the successful report is still returned.
            if (auto sent = pn::station::report_usage(*context.connection.client, container_uuid,
                                                      usage_serial);
                sent) {
                PN_INFO(kTarget,
                        "Report Usage sent for container {} (status='{}', productSerial='{}')",
                        container_uuid, "success", usage_serial);
            } else {
                PN_WARN(kTarget, "Report Usage failed: {}", sent.error());
            }
        } else if (report_usage_enabled) {
            PN_WARN(kTarget, "Report Usage failed: {}", "not authenticated");
        } else {
            PN_INFO(kTarget, "Report Usage skipped: checkbox disabled");
        }
    }
    return report;
}

}  // namespace pn::station
