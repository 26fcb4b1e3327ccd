/*
 * Turns commands into secure-channel commands. establish derives session keys from the static keys
 * and both challenges, checks the card's cryptogram in constant time, stores a fresh session and
 * returns the EXTERNAL AUTHENTICATE command carrying the host cryptogram. wrap_c_mac MACs that
 * command from a default chaining value and starts the MAC chain. After that, wrap encrypts and
 * MACs each command as the session's security level asks. The session and a CMAC keyed with its
 * S-MAC always change together, and a channel that was moved from has no session, so wrapping on
 * it fails with not_established.
 */
#include "pn/scp03/channel.hpp"

#include <algorithm>
#include <limits>

#include "pn/scp03/derive.hpp"

namespace pn::scp03 {
namespace {

using bytes::Bytes;
using transport::CommandApdu;

// Data plus the 8-byte MAC must fit a one-byte Lc.
constexpr std::size_t kMaxMacedData = 247;

// Overwrites before clearing, so the buffer that clear keeps as capacity holds no copy of the
// data; an empty vector is only cleared.
void wipe(bytes::Bytes& bytes) {
    if (!bytes.empty()) {
        bytes::secure_wipe(bytes.data(), bytes.size());
    }
    bytes.clear();
}

// Marks the command as secured (CLA 84) and appends only the first 8 of the 16 MAC bytes; for
// example, 20 data bytes become 28.
CommandApdu append_mac(CommandApdu command, const bytes::SecureArray<16>& mac) {
    command.cla = 0x84;
    // Grow by hand so the old buffer (plain data at level 1) is wiped, not just freed.
    if (command.data.capacity() < command.data.size() + 8) {
        // When the capacity already fits, the insert below cannot reallocate, so no copy is left
        // behind and this step is skipped.
        bytes::Bytes grown;
        grown.reserve(command.data.size() + 8);
        grown.assign(command.data.begin(), command.data.end());
        wipe(command.data);
        command.data = std::move(grown);
    }
    command.data.insert(command.data.end(), mac.begin(), mac.begin() + 8);
    return command;
}

}  // namespace

// Moving an optional leaves it engaged with a moved-from value, so the source is reset explicitly
// to read as not established.
Scp03Channel::Scp03Channel(Scp03Channel&& other) noexcept
    : session_(std::move(other.session_)), s_mac_cmac_(std::move(other.s_mac_cmac_)) {
    other.session_.reset();
}

Scp03Channel& Scp03Channel::operator=(Scp03Channel&& other) noexcept {
    if (this != &other) {
        // Guarded against self-move, which would otherwise reset the session it just kept.
        session_ = std::move(other.session_);
        s_mac_cmac_ = std::move(other.s_mac_cmac_);
        other.session_.reset();
    }
    return *this;
}

// The counter and the MAC chaining keep their defaults; the keys are taken as given and not
// derived or checked against a card.
Scp03Channel Scp03Channel::with_session_keys(SessionKeys keys, std::uint8_t security_level) {
    Scp03Session session;
    session.keys = keys;
    session.security_level = security_level;
    return resume(std::move(session));
}

// Keeps the session's counter and chaining as given, so wrapping continues where the saved session
// stopped; the CMAC is keyed from the stored copy's S-MAC.
Scp03Channel Scp03Channel::resume(Scp03Session session) {
    Scp03Channel channel;
    channel.session_.emplace(session);
    channel.s_mac_cmac_ = Cmac128(channel.session_->keys.s_mac.view());
    return channel;
}

std::expected<CommandApdu, Scp03Error> Scp03Channel::establish(
    std::span<const std::uint8_t, 16> k_enc, std::span<const std::uint8_t, 16> k_mac,
    const Challenge& host_challenge, const Challenge& card_challenge,
    const Cryptogram& card_cryptogram, std::uint8_t security_level) {
    // The derived keys live in `keys` and die with it on the mismatch path.
    const SessionKeys keys = derive_session_keys(k_enc, k_mac, host_challenge, card_challenge);
    const Cryptogram expected =
        compute_card_cryptogram(keys.s_mac.view(), host_challenge, card_challenge);
    // Checked before the current session is touched, so a mismatch leaves any existing session and
    // its chaining unchanged.
    if (!constant_time_eq(expected, card_cryptogram)) {
        return std::unexpected(Scp03Error::card_cryptogram_mismatch());
    }
    const Cryptogram host =
        compute_host_cryptogram(keys.s_mac.view(), host_challenge, card_challenge);

    session_.reset();  // wipes the old session's keys
    Scp03Session& session = session_.emplace();
    session.keys = keys;
    session.security_level = security_level;
    // Re-keyed only after the session is stored, so the CMAC always matches the session's S-MAC.
    s_mac_cmac_ = Cmac128(session.keys.s_mac.view());

    // P1 carries the security level the card is asked to enforce; the data is the host cryptogram.
    CommandApdu command(0x84, 0x82, security_level, 0x00);
    command.data.assign(host.begin(), host.end());
    return command;
}

std::expected<bytes::SecureArray<16>, Scp03Error> Scp03Channel::c_mac(
    const CommandApdu& command, const bytes::SecureArray<16>& chaining) const {
    // The MAC input is the 16-byte chaining value, then the header with CLA 84 and Lc counting the
    // MAC, then the data. For 16 data bytes, Lc is 24 (0x18); the 247 limit keeps Lc at most 255.
    const std::size_t n = command.data.size();
    if (n > kMaxMacedData) {
        return std::unexpected(Scp03Error::command_too_large(n));
    }
    bytes::SecureBytes input;
    input.append(chaining);
    const std::array<std::uint8_t, 5> header = {0x84, command.ins, command.p1, command.p2,
                                                static_cast<std::uint8_t>(n + 8)};
    input.append(header);
    input.append(command.data);
    Block16 mac = s_mac_cmac_.mac(input.view());
    bytes::SecureArray<16> out{std::span<const std::uint8_t, 16>(mac)};
    // The unwiped stack block would otherwise outlive the call holding the MAC.
    bytes::secure_wipe(mac.data(), mac.size());
    return out;
}

std::expected<CommandApdu, Scp03Error> Scp03Channel::wrap_c_mac(CommandApdu command) {
    if (!session_) {
        return std::unexpected(Scp03Error::not_established());
    }
    auto mac = c_mac(command, bytes::SecureArray<16>{});
    if (!mac) {
        wipe(command.data);
        return std::unexpected(mac.error());
    }
    // The full 16 bytes, not the 8 that are sent, become the chaining value for the next command.
    session_->mac_chaining = *mac;
    return append_mac(std::move(command), *mac);
}

std::expected<CommandApdu, Scp03Error> Scp03Channel::wrap(CommandApdu command) {
    if (!session_) {
        wipe(command.data);
        return std::unexpected(Scp03Error::not_established());
    }
    Scp03Session& s = *session_;
    // Without C-MAC the command passes unchanged and the chaining value is not advanced.
    if ((s.security_level & kCMac) == 0) {
        return command;
    }
    if ((s.security_level & kCDecryption) != 0 && !command.data.empty()) {
        // Checked before incrementing, so the counter never wraps back to zero and reuses an ICV.
        if (s.enc_counter == std::numeric_limits<std::uint64_t>::max()) {
            wipe(command.data);
            return std::unexpected(Scp03Error::counter_overflow());
        }
        // Incremented before use, so the first encrypted command uses counter 1: a block of zeros
        // ending in 01, encrypted under S-ENC, gives the ICV.
        ++s.enc_counter;
        Block16 counter_block{};
        for (std::size_t i = 0; i < 8; ++i) {
            counter_block[15 - i] = static_cast<std::uint8_t>(s.enc_counter >> (8 * i));
        }
        const Block16 icv = aes128_encrypt_block(s.keys.s_enc.view(), counter_block);
        // Padding always adds at least one byte: 13 data bytes pad to 16, and 16 pad to 32.
        bytes::Bytes padded = pad_iso9797_m2(command.data);
        bytes::Bytes encrypted = aes128_cbc_encrypt(s.keys.s_enc.view(), icv, padded);
        wipe(padded);
        wipe(command.data);
        command.data = std::move(encrypted);
    }
    // The MAC covers the encrypted data, since it is computed after the data was replaced.
    auto mac = c_mac(command, s.mac_chaining);
    if (!mac) {
        wipe(command.data);
        return std::unexpected(mac.error());
    }
    s.mac_chaining = *mac;
    return append_mac(std::move(command), *mac);
}

}  // namespace pn::scp03
