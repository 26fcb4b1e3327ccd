// The APDU trace of a run: every command sent, with a readable label, and every response.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pn/bytes/bytes.hpp"
#include "pn/scp03/errors.hpp"
#include "pn/transport/apdu.hpp"
#include "pn/transport/pcsc.hpp"

namespace pn::scp03 {

enum class Direction : std::uint8_t { TX, RX };

// "TX" / "RX"
std::string_view direction_text(Direction direction);

struct ApduTraceEntry {
    Direction direction = Direction::TX;
    // TX: the command as sent (after wrapping); RX: response data then SW1 SW2.
    // For a withheld command only the header and the length field are kept.
    bytes::Bytes apdu;
    std::optional<std::pair<std::uint8_t, std::uint8_t>> sw;  // RX only
    std::optional<std::string> label;                         // TX only
    // Number of command bytes left out after the length field, when the command carried
    // personalization data (STORE DATA blocks hold key material at security level 1).
    std::optional<std::size_t> withheld;
};

using ApduTrace = std::vector<ApduTraceEntry>;

// The entry's bytes as lower-case hex; a withheld command reads "<header+Lc hex>[withheld N
// bytes]". Every display of a trace (the audit record JSON included) should use this text for
// "apdu".
std::string apdu_text(const ApduTraceEntry& entry);

// The label of an encoded command (at least 4 bytes; fewer give "").
std::string command_label(bytes::ByteView encoded);

// The TX entry: encoded bytes and label. STORE DATA data other than the FACTORY transition
// (P1 80) and the configuration word (P1 88) is withheld; the label is made from the full bytes.
ApduTraceEntry command_trace_entry(const transport::CommandApdu& command);

// The RX entry: data, SW1, SW2; `sw` holds the same two bytes.
ApduTraceEntry response_trace_entry(const transport::ResponseApdu& response);

// Appends the TX entry, transmits, appends the RX entry. The status word is not checked.
// A transport failure leaves the TX entry alone and returns ProvisionError Transport.
std::expected<transport::ResponseApdu, ProvisionError> transmit_traced(
    const transport::PcscTransport& transport, const transport::CommandApdu& command,
    ApduTrace& trace);
// As transmit_traced, returning the TransportError itself.
std::expected<transport::ResponseApdu, transport::TransportError> transmit_traced_raw(
    const transport::PcscTransport& transport, const transport::CommandApdu& command,
    ApduTrace& trace);

}  // namespace pn::scp03
