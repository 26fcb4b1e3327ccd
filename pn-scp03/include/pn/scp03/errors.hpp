// Stages of a provisioning run and the errors of the channel, the handshake, the engine and the
// engine's input source. The channel lives below the engine but reports in the engine's terms,
// so these types sit here and pn-provision re-exports them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "pn/bytes/bytes.hpp"
#include "pn/transport/apdu.hpp"
#include "pn/transport/pcsc.hpp"

namespace pn::scp03 {

enum class Stage : std::uint8_t {
    ReadUid,
    FetchKeys,
    InitializeUpdate,
    ExternalAuthenticate,
    SleepModeConfig,
    PayloadDelivery,
    LifecycleTransition,
    PostPersonalization,
};

// "READ_UID", "FETCH_KEYS", ...
std::string_view stage_text(Stage stage);

class Scp03Error {
  public:
    enum class Kind : std::uint8_t {
        NotEstablished,
        CardCryptogramMismatch,
        CommandTooLarge,
        CounterOverflow
    };

    static Scp03Error not_established() { return Scp03Error(Kind::NotEstablished, 0); }
    static Scp03Error card_cryptogram_mismatch() {
        return Scp03Error(Kind::CardCryptogramMismatch, 0);
    }
    static Scp03Error command_too_large(std::size_t length) {
        return Scp03Error(Kind::CommandTooLarge, length);
    }
    static Scp03Error counter_overflow() { return Scp03Error(Kind::CounterOverflow, 0); }

    Kind kind() const { return kind_; }
    // The data length, for CommandTooLarge.
    std::size_t length() const { return length_; }
    std::string display() const;

    friend bool operator==(const Scp03Error&, const Scp03Error&) = default;

  private:
    Scp03Error(Kind kind, std::size_t length) : kind_(kind), length_(length) {}
    Kind kind_;
    std::size_t length_;
};

class HandshakeError {
  public:
    enum class Kind : std::uint8_t { Transport, Scp03, CardRejected, Entropy, MalformedResponse };
    struct Rejection {
        std::string command;  // "INITIALIZE UPDATE" or "EXTERNAL AUTHENTICATE"
        std::uint8_t sw1 = 0;
        std::uint8_t sw2 = 0;
        friend bool operator==(const Rejection&, const Rejection&) = default;
    };

    static HandshakeError transport(transport::TransportError error);
    static HandshakeError scp03(Scp03Error error);
    static HandshakeError card_rejected(std::string command, std::uint8_t sw1, std::uint8_t sw2);
    static HandshakeError entropy(std::string text);
    static HandshakeError malformed_response(std::string text);

    Kind kind() const { return kind_; }
    // The carried value of the matching kind, or null.
    const transport::TransportError* transport_error() const;
    const Scp03Error* scp03_error() const;
    const Rejection* rejection() const;
    // The text of Entropy and MalformedResponse; empty for the others.
    std::string text() const;
    std::string display() const;

  private:
    friend class ProvisionError;
    using Payload = std::variant<transport::TransportError, Scp03Error, Rejection, std::string>;
    HandshakeError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}
    Kind kind_;
    Payload payload_;
};

class SourceError {
  public:
    enum class Kind : std::uint8_t { NoInput, Io };

    static SourceError no_input(bytes::Bytes fob_uid) {
        return SourceError(Kind::NoInput, std::move(fob_uid), {});
    }
    static SourceError io(std::string text) { return SourceError(Kind::Io, {}, std::move(text)); }

    Kind kind() const { return kind_; }
    const bytes::Bytes& fob_uid() const { return uid_; }
    const std::string& text() const { return text_; }
    std::string display() const;

    friend bool operator==(const SourceError&, const SourceError&) = default;

  private:
    SourceError(Kind kind, bytes::Bytes uid, std::string text)
        : kind_(kind), uid_(std::move(uid)), text_(std::move(text)) {}
    Kind kind_;
    bytes::Bytes uid_;
    std::string text_;
};

class ProvisionError {
  public:
    enum class Kind : std::uint8_t {
        Transport,
        Source,
        Scp03,
        MalformedInitializeUpdate,
        SleepModeConfig,
        InvalidInput,
        CardRejected,
        EntropyUnavailable,
    };
    struct Rejection {
        Stage stage = Stage::ReadUid;
        transport::StatusWord sw;
        friend bool operator==(const Rejection&, const Rejection&) = default;
    };

    static ProvisionError transport(transport::TransportError error);
    static ProvisionError source(SourceError error);
    static ProvisionError scp03(Scp03Error error);
    static ProvisionError malformed_initialize_update(std::string text);
    static ProvisionError sleep_mode_config(std::string text);
    static ProvisionError invalid_input(std::string text);
    static ProvisionError card_rejected(Stage stage, transport::StatusWord sw);
    static ProvisionError entropy_unavailable(std::string text);

    // Maps a handshake failure onto the engine's error (same carried values; a rejected
    // "INITIALIZE UPDATE" reports that stage, any other command EXTERNAL_AUTHENTICATE).
    static ProvisionError from_handshake(const HandshakeError& error);

    Kind kind() const { return kind_; }
    const transport::TransportError* transport_error() const;
    const SourceError* source_error() const;
    const Scp03Error* scp03_error() const;
    const Rejection* rejection() const;
    // The text of the text-carrying kinds; empty for the others.
    std::string text() const;
    std::string display() const;

  private:
    using Payload =
        std::variant<transport::TransportError, SourceError, Scp03Error, Rejection, std::string>;
    ProvisionError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}
    Kind kind_;
    Payload payload_;
};

}  // namespace pn::scp03
