// The handshake on the wire: the INITIALIZE UPDATE response and a whole channel opening.
#pragma once

#include <array>
#include <cstdint>
#include <expected>

#include "pn/scp03/channel.hpp"
#include "pn/scp03/errors.hpp"
#include "pn/scp03/trace.hpp"

namespace pn::scp03 {

struct InitializeUpdateResponse {
    std::uint8_t key_version = 0;
    Challenge card_challenge{};
    Cryptogram card_cryptogram{};
    std::array<std::uint8_t, 3> sequence_counter{};  // 00 00 00 when the data is shorter than 32

    // From the response data without SW1 SW2; fewer than 29 bytes fail with
    // MalformedInitializeUpdate "response too short: N bytes".
    static std::expected<InitializeUpdateResponse, ProvisionError> parse(bytes::ByteView data);
};

struct OpenedChannel {
    Scp03Channel channel;
    SessionKeys session_keys;  // a copy of the channel's keys
    std::uint8_t key_version = 0;
    std::array<std::uint8_t, 3> sequence_counter{};
};

// INITIALIZE UPDATE and EXTERNAL AUTHENTICATE on the selected application; all four halves are
// appended to the trace. Any failure wipes what was derived.
std::expected<OpenedChannel, HandshakeError> open_channel(const transport::PcscTransport& transport,
                                                          ApduTrace& trace,
                                                          std::uint8_t key_version,
                                                          std::span<const std::uint8_t, 16> k_enc,
                                                          std::span<const std::uint8_t, 16> k_mac,
                                                          std::uint8_t security_level);

}  // namespace pn::scp03
