/*
 * Reinstalls the station's applet on a fob. reinstall_applet takes the reinstall keys and connects
 * with retries. It gives up if a newer fob superseded the job or the connected fob is not the
 * expected one, then tries a cold reset. reinstall_on then selects the ISD and probes for an
 * existing instance. It opens an SCP03 session with INITIALIZE UPDATE and EXTERNAL AUTHENTICATE,
 * deletes the instance if the probe found one, and installs it again. Every exchange before the
 * session, and every managed command, goes through the debug log helpers at the end.
 */
#include "pn/station/applet_reset.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <utility>

#include "pn/bytes/secure.hpp"
#include "pn/log/log.hpp"
#include "pn/scp03/channel.hpp"
#include "pn/scp03/derive.hpp"
#include "pn/scp03/wire.hpp"
#include "pn/station/card_ops.hpp"
#include "pn/transport/pcsc.hpp"

namespace pn::station {
namespace {

using bytes::ByteView;
using scp03::HandshakeError;
using transport::CommandApdu;
using transport::PcscTransport;
using transport::ResponseApdu;

constexpr std::string_view kTarget = "pn_dev_station::applet_reset";

// Selecting by this prefix alone serves as a probe: a success status means an instance is present.
constexpr std::array<std::uint8_t, 5> kAppletRid = {0xF0, 0x00, 0x00, 0x04, 0x21};
// The RID followed by "ZTR".
constexpr std::array<std::uint8_t, 8> kAppletAid = {0xF0, 0x00, 0x00, 0x04, 0x21, 0x5A, 0x54, 0x52};
constexpr std::array<std::uint8_t, 15> kPackageAid = {
    0xA0, 0x00, 0x00, 0x03, 0x96, 0x54, 0x53, 0x00, 0x00, 0x00, 0x01, 0x06, 0x00, 0x00, 0x00};
constexpr std::array<std::uint8_t, 16> kModuleAid = {
    0xA0, 0x00, 0x00, 0x03, 0x96, 0x54, 0x53, 0x00, 0x00, 0x00, 0x01, 0x06, 0x00, 0x00, 0x01, 0x01};
// Security level given to establish; the session it opens is logged as plain.
constexpr std::uint8_t kReinstallLevel = 0x00;

// INSTALL [for install and make selectable]: load file, module and application identifiers with
// their lengths, privileges 04, install parameters C9 00, no token.
constexpr std::array<std::uint8_t, 48> kInstallData = [] {
    std::array<std::uint8_t, 48> out{};
    std::size_t at = 0;
    const auto put = [&](auto... bytes) { ((out[at++] = static_cast<std::uint8_t>(bytes)), ...); };
    const auto put_lv = [&](const auto& value) {
        out[at++] = static_cast<std::uint8_t>(value.size());
        for (const auto b : value) {
            out[at++] = b;
        }
    };
    put_lv(kPackageAid);
    put_lv(kModuleAid);
    put_lv(kAppletAid);
    put(0x01, 0x04);
    put(0x02, 0xC9, 0x00);
    put(0x00);
    return out;
}();

// Turns a failing status word into a command error that names the rejected command.
std::unexpected<ApduFlowError> rejected(std::string command, const transport::StatusWord& sw) {
    const auto [sw1, sw2] = sw.to_bytes();
    return std::unexpected(
        ApduFlowError::command(StepError::card_rejected(std::move(command), sw1, sw2)));
}

std::unexpected<ApduFlowError> handshake_failed(HandshakeError error) {
    return std::unexpected(ApduFlowError::command(StepError::handshake(std::move(error))));
}

// A status-word rejection during the handshake, reported as a handshake error rather than a
// command error.
std::unexpected<ApduFlowError> handshake_rejected(std::string command,
                                                  const transport::StatusWord& sw) {
    const auto [sw1, sw2] = sw.to_bytes();
    return handshake_failed(HandshakeError::card_rejected(std::move(command), sw1, sw2));
}

// Wraps, logs and sends one content-management command; 90 00 required.
std::expected<void, ApduFlowError> send_managed(const PcscTransport& link,
                                                scp03::Scp03Channel& channel,
                                                std::string_view label, CommandApdu command) {
    auto wrapped = channel.wrap(std::move(command));
    if (!wrapped) {
        return std::unexpected(ApduFlowError::scp03(wrapped.error()));
    }
    // Logs the wrapped command, as it goes to the card, not the plain one.
    log_reset_command(label, *wrapped);
    const auto response = link.transmit(*wrapped);
    if (!response) {
        return std::unexpected(ApduFlowError::transport(response.error()));
    }
    log_reset_response(label, *response);
    if (!response->sw.is_success()) {
        return rejected(std::string(label), response->sw);
    }
    return {};
}

// Precondition: link is connected, and s_enc and s_mac are the static keys of the reinstall
// profile. The steps must run in this order, since each exchange depends on the selection or
// session the previous one left.
std::expected<void, ApduFlowError> reinstall_on(const PcscTransport& link,
                                                const bytes::Key16& s_enc,
                                                const bytes::Key16& s_mac) {
    const auto select_isd = CommandApdu::select(ByteView(kIsdAid));
    log_reset_command("SELECT ISD", select_isd);
    const auto isd = link.transmit(select_isd);
    if (!isd) {
        return std::unexpected(ApduFlowError::transport(isd.error()));
    }
    log_reset_response("SELECT ISD", *isd);
    if (!isd->sw.is_success()) {
        return rejected("SELECT ISD", isd->sw);
    }

    // Only informative: nothing it answers changes what follows.
    const auto get_status = CommandApdu(0x80, 0xF2, 0x80, 0x00).with_le(0);
    log_reset_command("GET STATUS", get_status);
    if (const auto status = link.transmit(get_status)) {
        log_reset_response("GET STATUS", *status);
    }

    const auto probe = CommandApdu::select(ByteView(kAppletRid));
    log_reset_command("SELECT PN", probe);
    const auto probed = link.transmit(probe);
    if (!probed) {
        return std::unexpected(ApduFlowError::transport(probed.error()));
    }
    log_reset_response("SELECT PN", *probed);
    // Only a transport failure aborts the probe; any non-success status word simply means no
    // instance.
    const bool instance_present = probed->sw.is_success();

    // The probe may have left the applet selected, so a SELECT with no identifier comes first. Its
    // rejection is reported as SELECT ISD, and the handshake starts on that selection.
    const auto reselected = link.transmit(CommandApdu::select());
    if (!reselected) {
        return handshake_failed(HandshakeError::transport(reselected.error()));
    }
    if (!reselected->sw.is_success()) {
        return rejected("SELECT ISD", reselected->sw);
    }

    // The host challenge is random per session; failing to get one aborts before anything is sent
    // for the handshake.
    const auto host_challenge = scp03::random_host_challenge();
    if (!host_challenge) {
        return handshake_failed(host_challenge.error());
    }
    const auto update =
        link.transmit(CommandApdu(0x80, 0x50, 0x00, 0x00).with_data(*host_challenge).with_le(0));
    if (!update) {
        return handshake_failed(HandshakeError::transport(update.error()));
    }
    if (!update->sw.is_success()) {
        return handshake_rejected("INITIALIZE UPDATE", update->sw);
    }
    // The parsed response supplies the card challenge, card cryptogram and key version used below.
    const auto parsed = scp03::InitializeUpdateResponse::parse(update->data);
    if (!parsed) {
        return handshake_failed(HandshakeError::malformed_response(parsed.error().display()));
    }

    // Every return from here on destroys the channel, which wipes its session keys.
    scp03::Scp03Channel channel;
    // From the static keys, both challenges and the card cryptogram, establish yields the command
    // that is then C-MACed and sent as EXTERNAL AUTHENTICATE.
    auto authenticate =
        channel.establish(s_enc.view(), s_mac.view(), *host_challenge, parsed->card_challenge,
                          parsed->card_cryptogram, kReinstallLevel);
    if (!authenticate) {
        return handshake_failed(HandshakeError::scp03(authenticate.error()));
    }
    const auto maced = channel.wrap_c_mac(std::move(*authenticate));
    if (!maced) {
        return handshake_failed(HandshakeError::scp03(maced.error()));
    }
    const auto authenticated = link.transmit(*maced);
    if (!authenticated) {
        return handshake_failed(HandshakeError::transport(authenticated.error()));
    }
    if (!authenticated->sw.is_success()) {
        return handshake_rejected("EXTERNAL AUTHENTICATE", authenticated->sw);
    }
    PN_DEBUG(kTarget, "SCP03 session established (plain), key_version={:02X}", parsed->key_version);

    // With no instance present, the DELETE is skipped and the flow goes straight to INSTALL, so a
    // fob without the applet is installed too.
    if (instance_present) {
        // Tag 4F, length 08, then the applet identifier, built from kAppletAid so the two stay in
        // step.
        static constexpr std::array<std::uint8_t, 10> kDeleteData = {
            0x4F,          0x08,          kAppletAid[0], kAppletAid[1], kAppletAid[2],
            kAppletAid[3], kAppletAid[4], kAppletAid[5], kAppletAid[6], kAppletAid[7]};
        if (auto deleted =
                send_managed(link, channel, "DELETE",
                             CommandApdu(0x80, 0xE4, 0x00, 0x00).with_data(kDeleteData).with_le(0));
            !deleted) {
            return deleted;
        }
    }
    // The INSTALL outcome is the outcome of the whole reinstall.
    return send_managed(link, channel, "INSTALL",
                        CommandApdu(0x80, 0xE6, 0x0C, 0x00).with_data(kInstallData).with_le(0));
}

}  // namespace

// Checking the level first spares encoding and hex formatting when debug logging is off. A command
// that fails to encode is silently not logged.
void log_reset_command(std::string_view label, const CommandApdu& command) {
    if (!log::enabled(log::Level::Debug, kTarget)) {
        return;
    }
    const auto encoded = command.encode();
    if (!encoded) {
        return;
    }
    PN_DEBUG(kTarget, "[{}] TX: {}", label, bytes::to_hex(*encoded));
}

void log_reset_response(std::string_view label, const ResponseApdu& response) {
    if (!log::enabled(log::Level::Debug, kTarget)) {
        return;
    }
    const auto [sw1, sw2] = response.sw.to_bytes();
    PN_DEBUG(kTarget, "[{}] RX: {} SW={:02X}{:02X}", label, bytes::to_hex(response.data), sw1, sw2);
}

// Uses the reinstall profile from the station's dev profiles as the key source.
std::expected<void, std::string> reinstall_applet(std::string_view reader,
                                                  std::shared_ptr<transport::PcscApi> api,
                                                  const ReinstallChecks& checks) {
    return reinstall_applet(
        reader, [] { return reinstall_profile_keys(); }, std::move(api), checks);
}

std::expected<void, std::string> reinstall_applet(std::string_view reader,
                                                  const ReinstallKeySource& keys,
                                                  std::shared_ptr<transport::PcscApi> api,
                                                  const ReinstallChecks& checks) {
    // The profile copy must hold at least 32 bytes: the first 16 are taken as S-ENC and the next
    // 16 as S-MAC.
    bytes::Key16 s_enc;
    bytes::Key16 s_mac;
    {
        // S-DEK is not needed here: the whole copy goes (wiped) at the end of this block.
        const auto profile = keys();
        if (!profile) {
            return std::unexpected(profile.error());
        }
        std::copy_n(profile->begin(), 16, s_enc.begin());
        std::copy_n(profile->begin() + 16, 16, s_mac.begin());
    }

    auto link = connect_with_retries(reader, std::move(api));
    if (!link) {
        return std::unexpected(link.error());
    }
    // The tries take about half a second: a fob placed meanwhile is the one connected now.
    if (checks.superseded && checks.superseded()) {
        return std::unexpected(std::string(kSupersededText));
    }
    // confirm passes when no UID was remembered, and fails when the reader's UID differs or cannot
    // be read.
    if (checks.own_fob) {
        if (auto same = checks.own_fob->confirm(*link); !same) {
            return std::unexpected(std::move(same.error()));
        }
    }
    // A failed cold reset is only warned about; the reinstall still goes on.
    if (const auto reset = link->cold_reset(); !reset) {
        PN_WARN("pn_dev_station::nfc_reader", "cold_reset failed: {}", reset.error().display());
    }
    // The typed flow error is flattened to its display text for the caller.
    if (const auto done = reinstall_on(*link, s_enc, s_mac); !done) {
        return std::unexpected(done.error().display());
    }
    return {};
}

}  // namespace pn::station
