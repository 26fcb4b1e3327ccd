// The host side of an SCP03 secure channel: C-MAC with MAC chaining and command encryption.
// Responses are taken as the card sends them (no R-MAC, no response decryption).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>

#include "pn/bytes/secure.hpp"
#include "pn/scp03/aes.hpp"
#include "pn/scp03/errors.hpp"
#include "pn/transport/apdu.hpp"

namespace pn::scp03 {

using Challenge = std::array<std::uint8_t, 8>;
using Cryptogram = std::array<std::uint8_t, 8>;

// S-ENC, S-MAC, S-RMAC. Every copy wipes its 48 bytes when destroyed.
struct SessionKeys {
    bytes::Key16 s_enc;
    bytes::Key16 s_mac;
    bytes::Key16 s_rmac;
    friend bool operator==(const SessionKeys&, const SessionKeys&) = default;
};

struct Scp03Session {
    SessionKeys keys;
    bytes::SecureArray<16> mac_chaining;  // full C-MAC of the last MACed command; zeros at first
    std::uint64_t enc_counter = 0;        // incremented before each encrypted command
    std::uint8_t security_level = 0;      // 0x01 C-MAC, 0x02 command encryption
};

class Scp03Channel {
  public:
    static constexpr std::uint8_t kCMac = 0x01;
    static constexpr std::uint8_t kCDecryption = 0x02;

    Scp03Channel() = default;  // empty
    Scp03Channel(const Scp03Channel&) = delete;
    Scp03Channel& operator=(const Scp03Channel&) = delete;
    // The source is left empty (its keys wiped).
    Scp03Channel(Scp03Channel&& other) noexcept;
    Scp03Channel& operator=(Scp03Channel&& other) noexcept;
    ~Scp03Channel() = default;  // the SecureArrays and the CMAC context wipe the keys

    // An established channel from session keys obtained elsewhere: chaining zero, counter 0.
    static Scp03Channel with_session_keys(SessionKeys keys, std::uint8_t security_level);
    // A channel holding exactly this session state (chaining value, counter included).
    static Scp03Channel resume(Scp03Session session);

    // Derives the session keys, checks the card cryptogram (constant time) and stores the new
    // session. Returns EXTERNAL AUTHENTICATE (84 82 level 00, host cryptogram) without its MAC,
    // or CardCryptogramMismatch with the channel unchanged.
    std::expected<transport::CommandApdu, Scp03Error> establish(
        std::span<const std::uint8_t, 16> k_enc, std::span<const std::uint8_t, 16> k_mac,
        const Challenge& host_challenge, const Challenge& card_challenge,
        const Cryptogram& card_cryptogram, std::uint8_t security_level);

    // C-MAC on a zero chaining value, whatever the level (for EXTERNAL AUTHENTICATE).
    // Fails with NotEstablished or CommandTooLarge (248 data bytes or more).
    std::expected<transport::CommandApdu, Scp03Error> wrap_c_mac(transport::CommandApdu command);

    // Secures the command by the session's level: unchanged without C-MAC; encrypted data
    // (level 3, data present) then C-MAC. Fails with NotEstablished, CounterOverflow or
    // CommandTooLarge (the counter has then already advanced).
    std::expected<transport::CommandApdu, Scp03Error> wrap(transport::CommandApdu command);

    bool is_established() const { return session_.has_value(); }
    // The session, or null when empty.
    const Scp03Session* session() const { return session_ ? &*session_ : nullptr; }

  private:
    std::expected<bytes::SecureArray<16>, Scp03Error> c_mac(
        const transport::CommandApdu& command, const bytes::SecureArray<16>& chaining) const;
    std::optional<Scp03Session> session_;
    Cmac128 s_mac_cmac_;  // keyed with session_->keys.s_mac whenever there is a session
};

}  // namespace pn::scp03
