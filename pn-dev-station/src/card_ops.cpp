/*
 * Provides the card operations shared by the station's jobs. It holds the display texts of step
 * and APDU-flow errors, chosen by kind. OwnFob remembers a fob's UID and later checks the reader
 * still holds it. read_fob_identity reads the identifiers through a few GET DATA-style commands,
 * falling back to the reader UID. The file also covers connecting with retries, building an
 * authenticated SCP03 channel from session keys, the product serial text and looking up the
 * reinstall key profile.
 */
#include "pn/station/card_ops.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "pn/log/log.hpp"

namespace pn::station {
namespace {

using bytes::Bytes;
using bytes::ByteView;
using transport::CommandApdu;
using transport::PcscTransport;

// Indexed by StepError::Kind. The static_assert ties the size to the last enumerator, so appending
// a kind without a text fails to compile.
constexpr std::array<std::string_view, 2> kStepErrorTexts = {
    "{}",
    "card rejected ({}): SW {:02X}{:02X}",
};
static_assert(kStepErrorTexts.size() ==
              static_cast<std::size_t>(StepError::Kind::CardRejected) + 1);

constexpr std::array<std::string_view, 3> kApduFlowTexts = {
    "{}",
    "transport: {}",
    "scp03: {}",
};
static_assert(kApduFlowTexts.size() == static_cast<std::size_t>(ApduFlowError::Kind::Scp03) + 1);

// Picks a format text at compile time, so fmt checks it against its arguments.
template <StepError::Kind K>
constexpr std::string_view kStepText = kStepErrorTexts[static_cast<std::size_t>(K)];
template <ApduFlowError::Kind K>
constexpr std::string_view kFlowText = kApduFlowTexts[static_cast<std::size_t>(K)];

constexpr std::size_t kQztAnswerMin = 11;
constexpr std::size_t kChipIdLength = 10;
constexpr std::size_t kSerialFallbackLength = 14;
// Three failed tries sleep 200 + 50 + 200 + 50 + 200 = 700 ms in all before the last error is
// returned.
constexpr int kConnectTries = 3;
constexpr std::chrono::milliseconds kPauseBeforeRetry{50};
constexpr std::chrono::milliseconds kPauseAfterFailure{200};

Bytes uid_or_empty(const PcscTransport& transport) {
    auto uid = transport.read_uid();
    return uid ? std::move(*uid) : Bytes{};
}

}  // namespace

// Anything that is not a rejection is taken to be a handshake error.
std::string StepError::display() const {
    if (const auto* rejected = rejection()) {
        return fmt::format(kStepText<Kind::CardRejected>, rejected->command, rejected->sw1,
                           rejected->sw2);
    }
    return fmt::format(kStepText<Kind::Handshake>, handshake_error()->display());
}

std::string ApduFlowError::display() const {
    if (const auto* step = step_error()) {
        return fmt::format(kFlowText<Kind::Command>, step->display());
    }
    if (const auto* error = transport_error()) {
        return fmt::format(kFlowText<Kind::Transport>, error->display());
    }
    return fmt::format(kFlowText<Kind::Scp03>, scp03_error()->display());
}

// An empty UID can be remembered, but confirm then accepts any fob, since it tests only whether
// the UID is empty.
void OwnFob::remember(ByteView uid) {
    uid_.assign(uid.begin(), uid.end());
    remembered_ = true;
}

std::expected<void, std::string> OwnFob::confirm(const PcscTransport& transport) const {
    if (uid_.empty()) {
        return {};
    }
    const auto uid = transport.read_uid();
    if (!uid) {
        return std::unexpected(
            fmt::format("fob changed: UID not readable: {}", uid.error().display()));
    }
    // Both UIDs are shown in hex so the operator can see which fob was swapped in.
    if (*uid != uid_) {
        return std::unexpected(fmt::format("fob changed: UID {} on the reader, expected {}",
                                           bytes::to_hex(*uid), bytes::to_hex(uid_)));
    }
    return {};
}

// Each read is independent: a failed or short answer leaves that field empty and the next read
// still runs. Only a transport failure on the SELECT ends early, with the chip id taken from the
// reader UID.
FobIdentity read_fob_identity(const PcscTransport& transport) {
    FobIdentity identity;
    // Any answer to the SELECT will do; only a dead exchange stops the reads.
    if (!transport.transmit(CommandApdu::select(ByteView(kIsdAid)))) {
        identity.chip_id = uid_or_empty(transport);
        return identity;
    }

    static constexpr std::array<std::uint8_t, 2> kQztTag = {0xDF, 0x28};
    const auto qzt =
        transport.transmit(CommandApdu(0x80, 0xCA, 0x00, 0xFE).with_data(kQztTag).with_le(0));
    // At least 11 bytes are needed for indexes 9 and 10; for example, data[9] = 0x12 and data[10]
    // = 0xAB give the text "12AB".
    if (qzt && qzt->sw.is_success() && qzt->data.size() >= kQztAnswerMin) {
        identity.qzt_id = {qzt->data[9], qzt->data[10]};
        identity.qzt_text = fmt::format("{:02X}{:02X}", identity.qzt_id[0], identity.qzt_id[1]);
    }

    const auto chip = transport.transmit(CommandApdu(0x80, 0xCA, 0x01, 0x51).with_le(0));
    // Keeps the first 10 bytes. A short or failed answer falls back to the reader UID, which is
    // empty when that read fails too.
    if (chip && chip->sw.is_success() && chip->data.size() >= kChipIdLength) {
        identity.chip_id.assign(chip->data.begin(), chip->data.begin() + kChipIdLength);
    } else {
        identity.chip_id = uid_or_empty(transport);
    }
    return identity;
}

// api must be non-null: it is used for every pause and connect.
std::expected<PcscTransport, std::string> connect_with_retries(
    std::string_view reader, std::shared_ptr<transport::PcscApi> api) {
    std::string last_error;
    for (int attempt = 1; attempt <= kConnectTries; ++attempt) {
        if (attempt > 1) {
            api->sleep(kPauseBeforeRetry);
        }
        auto connected = PcscTransport::connect(reader, api);
        if (connected) {
            return std::move(*connected);
        }
        last_error = connected.error().display();
        api->sleep(kPauseAfterFailure);
    }
    return std::unexpected(std::move(last_error));
}

// Sends the host cryptogram with C-MAC and returns the channel only after the card accepts it. Any
// failure drops the channel.
std::expected<scp03::Scp03Channel, scp03::HandshakeError> external_authenticate(
    const PcscTransport& transport, const scp03::SessionKeys& keys,
    const scp03::Cryptogram& host_cryptogram) {
    using scp03::HandshakeError;
    // On every early return the channel wipes its copy of the keys.
    auto channel = scp03::Scp03Channel::with_session_keys(keys, scp03::Scp03Channel::kCMac);
    auto command = channel.wrap_c_mac(
        CommandApdu(0x84, 0x82, scp03::Scp03Channel::kCMac, 0x00).with_data(host_cryptogram));
    if (!command) {
        return std::unexpected(HandshakeError::scp03(command.error()));
    }
    auto response = transport.transmit(*command);
    if (!response) {
        return std::unexpected(HandshakeError::transport(std::move(response.error())));
    }
    if (!response->sw.is_success()) {
        const auto [sw1, sw2] = response->sw.to_bytes();
        return std::unexpected(HandshakeError::card_rejected("EXTERNAL AUTHENTICATE", sw1, sw2));
    }
    return channel;
}

// The reader UID wins, so "04A1B2" gives "PN-04A1B2". Without it, the first 14 characters of the
// identity text are used, or the whole text if it is shorter.
std::string fob_product_serial(std::string_view identity_text, std::string_view reader_uid_text) {
    if (!reader_uid_text.empty()) {
        return fmt::format("PN-{}", reader_uid_text);
    }
    PN_WARN("pn_dev_station::nfc_reader", "chip UID unavailable, falling back to card UID prefix");
    return fmt::format("PN-{}", identity_text.substr(0, kSerialFallbackLength));
}

namespace {
constexpr std::string_view kNoReinstallProfile = "C7E3 profile not found in dev_profiles.toml";
}  // namespace

// Searches the station's dev profiles; the overload below searches a given list. Both report the
// same text when the profile is missing.
std::expected<DevProfileKeys, std::string> reinstall_profile_keys() {
    auto keys = find_dev_profile(kReinstallProfileId);
    if (!keys) {
        return std::unexpected(std::string(kNoReinstallProfile));
    }
    return std::move(*keys);
}

std::expected<DevProfileKeys, std::string> reinstall_profile_keys(
    std::span<const DevProfile> profiles) {
    auto keys = find_in_profiles(profiles, kReinstallProfileId);
    if (!keys) {
        return std::unexpected(std::string(kNoReinstallProfile));
    }
    return std::move(*keys);
}

}  // namespace pn::station
