/*
 * Runs the host side of an SCP03 handshake over a PC/SC link and parses the card's INITIALIZE
 * UPDATE reply. open_channel sends INITIALIZE UPDATE with a fresh host challenge and parses the
 * reply. It passes the card challenge and cryptogram to Scp03Channel::establish, adds a MAC to the
 * EXTERNAL AUTHENTICATE that establish builds, and sends it. On success it returns the channel
 * with a copy of its session keys. Both commands go through transmit_traced_raw, so they land in
 * the same trace in the order sent.
 */
#include "pn/scp03/wire.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "pn/scp03/derive.hpp"

namespace pn::scp03 {

// Fields are read at fixed offsets: key version at byte 10, card challenge at bytes 13 to 20, card
// cryptogram at bytes 21 to 28. That makes 29 bytes the minimum, and bytes 0 to 9, 11 and 12 are
// not read.
std::expected<InitializeUpdateResponse, ProvisionError> InitializeUpdateResponse::parse(
    bytes::ByteView data) {
    if (data.size() < 29) {
        return std::unexpected(ProvisionError::malformed_initialize_update(
            fmt::format("response too short: {} bytes", data.size())));
    }
    InitializeUpdateResponse r;
    r.key_version = data[10];
    std::copy_n(data.begin() + 13, 8, r.card_challenge.begin());
    std::copy_n(data.begin() + 21, 8, r.card_cryptogram.begin());
    // The 3-byte sequence counter at bytes 29 to 31 is copied only when all three are present; a
    // 29 to 31 byte reply leaves it as r was default-constructed.
    if (data.size() >= 32) {
        std::copy_n(data.begin() + 29, 3, r.sequence_counter.begin());
    }
    return r;
}

std::expected<OpenedChannel, HandshakeError> open_channel(const transport::PcscTransport& link,
                                                          ApduTrace& trace,
                                                          std::uint8_t key_version,
                                                          std::span<const std::uint8_t, 16> k_enc,
                                                          std::span<const std::uint8_t, 16> k_mac,
                                                          std::uint8_t security_level) {
    // The challenge is drawn before anything is sent, so a failing entropy source returns its
    // error without touching the card.
    const auto host_challenge = random_host_challenge();
    if (!host_challenge) {
        return std::unexpected(host_challenge.error());
    }
    // P1 carries the requested key version, P2 is zero, and Le 0 asks the card for its whole
    // reply.
    const auto initialize_update =
        transport::CommandApdu(0x80, 0x50, key_version, 0x00).with_data(*host_challenge).with_le(0);
    const auto response = transmit_traced_raw(link, initialize_update, trace);
    if (!response) {
        return std::unexpected(HandshakeError::transport(response.error()));
    }
    if (!response->sw.is_success()) {
        const auto [sw1, sw2] = response->sw.to_bytes();
        return std::unexpected(HandshakeError::card_rejected("INITIALIZE UPDATE", sw1, sw2));
    }
    // A parse failure is carried only as its display text inside a
    // HandshakeError::malformed_response.
    const auto parsed = InitializeUpdateResponse::parse(response->data);
    if (!parsed) {
        return std::unexpected(HandshakeError::malformed_response(parsed.error().display()));
    }

    // From here on every early return destroys `channel`, which wipes its keys.
    Scp03Channel channel;
    // establish checks the card cryptogram against the derived keys and builds the EXTERNAL
    // AUTHENTICATE; if the check fails, nothing more is sent to the card.
    auto external_authenticate =
        channel.establish(k_enc, k_mac, *host_challenge, parsed->card_challenge,
                          parsed->card_cryptogram, security_level);
    if (!external_authenticate) {
        return std::unexpected(HandshakeError::scp03(external_authenticate.error()));
    }
    // The command comes back from establish without a MAC, so it must go through wrap_c_mac before
    // transmission.
    auto maced = channel.wrap_c_mac(std::move(*external_authenticate));
    if (!maced) {
        return std::unexpected(HandshakeError::scp03(maced.error()));
    }
    const auto answer = transmit_traced_raw(link, *maced, trace);
    if (!answer) {
        return std::unexpected(HandshakeError::transport(answer.error()));
    }
    if (!answer->sw.is_success()) {
        const auto [sw1, sw2] = answer->sw.to_bytes();
        return std::unexpected(HandshakeError::card_rejected("EXTERNAL AUTHENTICATE", sw1, sw2));
    }
    // The keys are copied into a local before the channel is moved into the result, because
    // session points into channel. The returned key_version is the one the card reported, not the
    // requested one.
    const Scp03Session* session = channel.session();
    if (session == nullptr) {
        return std::unexpected(HandshakeError::scp03(Scp03Error::not_established()));
    }
    SessionKeys keys = session->keys;
    return OpenedChannel{std::move(channel), std::move(keys), parsed->key_version,
                         parsed->sequence_counter};
}

}  // namespace pn::scp03
