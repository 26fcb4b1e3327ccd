/*
 * Builds the readable APDU trace. Each command is encoded, labelled from its INS (and, for SELECT
 * and STORE DATA, from its data) and recorded, with the data bytes withheld where they may carry
 * secrets; each response is recorded as its data followed by SW1 SW2. transmit_traced_raw appends
 * the command entry before sending and the response entry only on success, so a transport failure
 * leaves a TX entry with no RX after it. transmit_traced only turns the transport error into a
 * ProvisionError.
 */
#include "pn/scp03/trace.hpp"

#include <fmt/format.h>

#include <array>

#include "pn/bytes/secure.hpp"
#include "pn/transport/aids.hpp"

namespace pn::scp03 {
namespace {

using bytes::Bytes;
using bytes::ByteView;

// Indexed by the DGI tag's second byte minus one, for tags A001 to A006.
constexpr std::array<std::string_view, 6> kDgiNames = {
    "SPID", "Device Cert", "Private Key", "ICA Cert", "CMS Root Cert", "BLE IRK",
};

// Offset of the data field: 7 in the extended form (a 00 after the header), else 5.
std::size_t data_offset(bytes::ByteView b) {
    // For example, 80 E2 00 00 00 01 00 followed by data gives 7; 80 E2 00 00 10 followed by data
    // gives 5.
    return b.size() >= 7 && b[4] == 0x00 ? 7 : 5;
}

std::string select_target(bytes::ByteView b, std::size_t d) {
    // At least 5 data bytes are needed; the first 5 are compared with the start of the ISD AID and
    // of the device applet RID.
    if (b.size() <= d || b.size() - d <= 4) {
        return "applet";
    }
    const auto head = b.subspan(d, 5);
    if (std::equal(head.begin(), head.end(), transport::kIsdAid.begin())) {
        return "ISD";
    }
    if (std::equal(head.begin(), head.end(), transport::kDeviceAppletRid.begin())) {
        return "PN";
    }
    return "applet";
}

std::string store_data_label(bytes::ByteView b, std::size_t d, std::string_view suffix) {
    // P1 0x80 is labelled as the FACTORY transition whatever the data holds.
    if (b[2] == 0x80) {
        return fmt::format("STORE DATA \u2192 FACTORY (P2={:02X}){}", b[3], suffix);
    }
    // Data starting with A0 and a second byte from 01 to 06 names the DGI; A0 03 gives "Private
    // Key".
    if (b.size() >= d + 2 && b[d] == 0xA0 && b[d + 1] >= 0x01 && b[d + 1] <= 0x06) {
        return fmt::format("STORE DATA {} (P2={:02X}){}", kDgiNames.at(b[d + 1] - 1u), b[3],
                           suffix);
    }
    return fmt::format("STORE DATA (P1={:02X} P2={:02X}){}", b[2], b[3], suffix);
}

// STORE DATA carries the personalization payload; only the FACTORY transition and the
// configuration word are known to hold nothing secret.
bool carries_payload(bytes::ByteView b) {
    // Only STORE DATA with at least one byte past the header counts, and P1 0x80 and 0x88 are left
    // in full.
    return b.size() > 5 && b[1] == 0xE2 && b[2] != 0x80 && b[2] != 0x88;
}

}  // namespace

std::string_view direction_text(Direction direction) {
    return direction == Direction::TX ? "TX" : "RX";
}

std::string apdu_text(const ApduTraceEntry& entry) {
    auto text = bytes::to_hex(entry.apdu);
    if (entry.withheld) {
        // The withheld count is appended so the trace shows how much data was removed.
        text += fmt::format("[withheld {} bytes]", *entry.withheld);
    }
    return text;
}

std::string command_label(bytes::ByteView b) {
    // Fewer than 4 bytes have no INS and P1 to read, so the label is empty.
    if (b.size() < 4) {
        return {};
    }
    // Bit 0x04 of CLA marks secure messaging, as set by the channel's CLA 84.
    const std::string_view suffix = (b[0] & 0x04) != 0 ? " (SM)" : "";
    const std::size_t d = data_offset(b);
    switch (b[1]) {
        case 0x44:
            return fmt::format("INTERNAL AUTHENTICATE{}", suffix);
        case 0x50:
            return fmt::format("INITIALIZE UPDATE{}", suffix);
        case 0x82:
            return fmt::format("EXTERNAL AUTHENTICATE (P1={:02X}){}", b[2], suffix);
        case 0x84:
            return fmt::format("GET CHALLENGE{}", suffix);
        case 0xA0:
            return fmt::format("UPDATE BINARY{}", suffix);
        case 0xA4:
            return fmt::format("SELECT {}{}", select_target(b, d), suffix);
        case 0xB0:
            return fmt::format("READ BINARY{}", suffix);
        case 0xCA:
            return fmt::format("GET DATA{}", suffix);
        case 0xD8:
            return fmt::format("PUT KEY{}", suffix);
        case 0xDB:
            return fmt::format("RAW{}", suffix);
        case 0xE2:
            return store_data_label(b, d, suffix);
        case 0xE4:
            return fmt::format("DELETE{}", suffix);
        case 0xE6:
            return fmt::format("INSTALL (P1={:02X}){}", b[2], suffix);
        case 0xF2:
            return fmt::format("GET STATUS{}", suffix);
        default:
            return fmt::format("INS {:02X}{}", b[1], suffix);
    }
}

ApduTraceEntry command_trace_entry(const transport::CommandApdu& command) {
    ApduTraceEntry entry;
    entry.direction = Direction::TX;
    auto encoded = command.encode();
    if (!encoded) {
        // Too long to send: labelled from the header and data, but only the header and the low
        // length byte are kept; what such a command carries is unknown, so no data byte is.
        bytes::Bytes fallback = {command.cla, command.ins, command.p1, command.p2,
                                 static_cast<std::uint8_t>(command.data.size() & 0xFF)};
        // The data is appended only so the label can name the SELECT target or the DGI; none of it
        // is kept.
        fallback.insert(fallback.end(), command.data.begin(), command.data.end());
        entry.label = command_label(fallback);
        entry.apdu.assign(fallback.begin(), fallback.begin() + 5);
        entry.withheld = command.data.size();
        // The fallback held a copy of the command data, so it is wiped before it is freed.
        bytes::secure_wipe(fallback.data(), fallback.size());
        return entry;
    }
    bytes::Bytes bytes = std::move(*encoded);
    entry.label = command_label(bytes);
    if (carries_payload(bytes)) {
        // Only the header (and the extended-length 00) is kept; for a 5-byte header and 20 bytes
        // after it, the entry keeps 5 and records 20 withheld.
        const std::size_t keep = data_offset(bytes);
        entry.withheld = bytes.size() - keep;
        entry.apdu.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(keep));
        // The encoded copy held the payload, so it is wiped before it is freed.
        bytes::secure_wipe(bytes.data(), bytes.size());
    } else {
        entry.apdu = std::move(bytes);
    }
    return entry;
}

ApduTraceEntry response_trace_entry(const transport::ResponseApdu& response) {
    const auto [sw1, sw2] = response.sw.to_bytes();
    ApduTraceEntry entry;
    entry.direction = Direction::RX;
    entry.apdu.reserve(response.data.size() + 2);
    entry.apdu.assign(response.data.begin(), response.data.end());
    entry.apdu.push_back(sw1);
    entry.apdu.push_back(sw2);
    // The status bytes are also kept apart so readers of the trace need not split them from the
    // data.
    entry.sw = std::pair{sw1, sw2};
    return entry;
}

std::expected<transport::ResponseApdu, transport::TransportError> transmit_traced_raw(
    const transport::PcscTransport& link, const transport::CommandApdu& command, ApduTrace& trace) {
    trace.push_back(command_trace_entry(command));
    auto response = link.transmit(command);
    if (response) {
        trace.push_back(response_trace_entry(*response));
    }
    return response;
}

std::expected<transport::ResponseApdu, ProvisionError> transmit_traced(
    const transport::PcscTransport& link, const transport::CommandApdu& command, ApduTrace& trace) {
    // The command is traced even when transmission then fails.
    auto response = transmit_traced_raw(link, command, trace);
    if (!response) {
        return std::unexpected(ProvisionError::transport(std::move(response.error())));
    }
    return std::move(*response);
}

}  // namespace pn::scp03
