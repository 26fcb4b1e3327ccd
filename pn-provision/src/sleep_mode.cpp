/*
 * Carries out the sleep-mode step as a read, modify, write and verify of the configuration word.
 * The command builders and parse_config_response fix the exact byte layouts, and the plain and
 * wrapped senders differ only in whether the command passes through the SCP03 channel first.
 * sleep_mode tries a plain read and switches to wrapped for the rest of the step once the card
 * rejects it. sleep_mode_static authenticates with a throwaway level-0 session and then stays
 * plain. enable_power_saving holds the order both forms share: set the bit, write, read back,
 * compare.
 */
#include "pn/provision/sleep_mode.hpp"

#include <fmt/format.h>

#include "pn/log/log.hpp"
#include "pn/scp03/wire.hpp"

namespace pn::provision {
namespace {

using transport::ApduError;
using transport::CommandApdu;
using transport::PcscTransport;

constexpr std::string_view kTarget = "pn_provision::sleep_mode";

// Four uppercase hex digits, so 2 becomes "0x0002".
std::string word_text(std::uint16_t word) {
    return fmt::format("0x{:04X}", word);
}

// The status word is checked first, so a rejection is CardRejected even when a body came back. A
// bad body becomes a SleepModeConfig error carrying the parse message.
std::expected<std::uint16_t, ProvisionError> read_answer(const transport::ResponseApdu& response) {
    if (!response.sw.is_success()) {
        return std::unexpected(ProvisionError::card_rejected(Stage::SleepModeConfig, response.sw));
    }
    const auto word = parse_config_response(response.data);
    if (!word) {
        return std::unexpected(ProvisionError::sleep_mode_config(
            fmt::format("malformed GET CONFIG response: {}", word.error().display())));
    }
    return *word;
}

// Only the status word counts; any response data is ignored.
std::expected<void, ProvisionError> check_written(const transport::ResponseApdu& response) {
    if (!response.sw.is_success()) {
        return std::unexpected(ProvisionError::card_rejected(Stage::SleepModeConfig, response.sw));
    }
    return {};
}

std::expected<transport::ResponseApdu, ProvisionError> send_wrapped(const PcscTransport& transport,
                                                                    scp03::Scp03Channel& channel,
                                                                    CommandApdu command,
                                                                    ApduTrace& trace) {
    // A wrap failure returns Scp03 without sending, so the trace gets no entry for this command.
    auto wrapped = channel.wrap(std::move(command));
    if (!wrapped) {
        return std::unexpected(ProvisionError::scp03(wrapped.error()));
    }
    return transmit_traced(transport, *wrapped, trace);
}

std::expected<SleepModeReport, ProvisionError> verified(std::uint16_t before,
                                                        std::uint16_t written_word,
                                                        std::uint16_t read_back) {
    // The read-back must equal the whole written word, not just carry the bit: writing 0x0003 and
    // reading 0x0002 fails.
    if (read_back != written_word) {
        return std::unexpected(ProvisionError::sleep_mode_config(fmt::format(
            "verification failed: wrote 0x{:04X}, read back 0x{:04X}", written_word, read_back)));
    }
    // The only path that reports written as true; after is the value read back.
    return SleepModeReport{before, read_back, true};
}

}  // namespace

CommandApdu get_config_command() {
    static constexpr std::array<std::uint8_t, 5> kData = {0xDF, 0x2B, 0x02, 0x10, 0xC8};
    // Le 0 asks for the full answer, which parse_config_response expects to be exactly 7 bytes.
    return CommandApdu(0x80, 0xCA, 0x00, 0xFE).with_data(kData).with_le(0);
}

CommandApdu set_config_command(std::uint16_t word) {
    const std::array<std::uint8_t, 8> data = {0xDF,
                                              0x2B,
                                              0x05,
                                              0x10,
                                              0xC8,
                                              0x02,
                                              static_cast<std::uint8_t>(word >> 8),
                                              static_cast<std::uint8_t>(word & 0xFF)};
    // The word goes big-endian in the last two data bytes: 0x0103 is sent as 01 03.
    return CommandApdu(0x80, 0xE2, 0x88, 0x00).with_data(data);
}

std::expected<std::uint16_t, ApduError> parse_config_response(bytes::ByteView data) {
    // Checks run in order: length, then the outer FE 05 template, then the inner DF 2B tag with
    // length 02. For example, FE 05 DF 2B 02 01 03 gives 0x0103.
    if (data.size() != 7) {
        return std::unexpected(ApduError::invalid_response(
            fmt::format("config response must be 7 bytes, got {}", data.size())));
    }
    if (data[0] != 0xFE || data[1] != 0x05) {
        return std::unexpected(ApduError::invalid_response(
            fmt::format("unexpected config response template {:02X} {:02X}", data[0], data[1])));
    }
    if (data[2] != 0xDF || data[3] != 0x2B || data[4] != 0x02) {
        return std::unexpected(ApduError::invalid_response(fmt::format(
            "unexpected config response TLV {:02X}{:02X} len={}", data[2], data[3], data[4])));
    }
    // Both bytes are promoted to int before the shift, so the high byte is not lost before the
    // cast to 16 bits.
    return static_cast<std::uint16_t>((data[5] << 8) | data[6]);
}

std::expected<std::uint16_t, ProvisionError> get_config_plain(const PcscTransport& transport,
                                                              ApduTrace& trace) {
    // Transport errors pass through unchanged; only a response that came back reaches read_answer.
    const auto response = transmit_traced(transport, get_config_command(), trace);
    if (!response) {
        return std::unexpected(response.error());
    }
    return read_answer(*response);
}

std::expected<std::uint16_t, ProvisionError> get_config_wrapped(const PcscTransport& transport,
                                                                scp03::Scp03Channel& channel,
                                                                ApduTrace& trace) {
    const auto response = send_wrapped(transport, channel, get_config_command(), trace);
    if (!response) {
        return std::unexpected(response.error());
    }
    return read_answer(*response);
}

std::expected<void, ProvisionError> set_config_plain(const PcscTransport& transport,
                                                     std::uint16_t word, ApduTrace& trace) {
    const auto response = transmit_traced(transport, set_config_command(word), trace);
    if (!response) {
        return std::unexpected(response.error());
    }
    return check_written(*response);
}

std::expected<void, ProvisionError> set_config_wrapped(const PcscTransport& transport,
                                                       scp03::Scp03Channel& channel,
                                                       std::uint16_t word, ApduTrace& trace) {
    const auto response = send_wrapped(transport, channel, set_config_command(word), trace);
    if (!response) {
        return std::unexpected(response.error());
    }
    return check_written(*response);
}

namespace {

// From the word read on: set the power-saving bit unless it is on, write, read back, verify.
// `write` and `read` send plain or wrapped, as the caller's first read did.
template <typename Write, typename Read>
std::expected<SleepModeReport, ProvisionError> enable_power_saving(std::uint16_t before,
                                                                   Write write, Read read) {
    // With the bit already on, nothing is written or read again, so this step adds just its first
    // read to the trace.
    if ((before & kPowerSavingBit) != 0) {
        PN_INFO(kTarget, "power-saving mode already enabled",
                log::field("value", word_text(before)));
        return SleepModeReport{before, before, false};
    }
    // Other bits are kept: 0x0101 becomes 0x0103.
    const auto word = static_cast<std::uint16_t>(before | kPowerSavingBit);
    if (auto set = write(word); !set) {
        return std::unexpected(set.error());
    }
    PN_INFO(kTarget, "power-saving mode enabled", log::field("before", word_text(before)),
            log::field("after", word_text(word)));
    // The read-back goes the same way as the write, so a wrapped write is verified by a wrapped
    // read.
    const auto read_back = read();
    if (!read_back) {
        return std::unexpected(read_back.error());
    }
    return verified(before, word, *read_back);
}

}  // namespace

std::expected<SleepModeReport, ProvisionError> sleep_mode(const PcscTransport& transport,
                                                          scp03::Scp03Channel& channel,
                                                          ApduTrace& trace) {
    bool wrapped = false;
    auto first = get_config_plain(transport, trace);
    // Only a CardRejected plain read leads to the wrapped retry, and only once. A transport error
    // or malformed answer from the plain read ends the step.
    if (!first && first.error().kind() == ProvisionError::Kind::CardRejected) {
        const auto* rejection = first.error().rejection();
        PN_DEBUG(kTarget, "plain GET CONFIG rejected, retrying wrapped",
                 log::field("sw", rejection != nullptr ? rejection->sw.display() : std::string()));
        // Both lambdas capture this flag by reference, so the write and the read-back follow the
        // way the first read succeeded.
        wrapped = true;
        first = get_config_wrapped(transport, channel, trace);
    }
    if (!first) {
        return std::unexpected(first.error());
    }
    return enable_power_saving(
        *first,
        [&](std::uint16_t word) {
            return wrapped ? set_config_wrapped(transport, channel, word, trace)
                           : set_config_plain(transport, word, trace);
        },
        [&] {
            return wrapped ? get_config_wrapped(transport, channel, trace)
                           : get_config_plain(transport, trace);
        });
}

std::expected<SleepModeReport, ProvisionError> sleep_mode_static(const PcscTransport& transport,
                                                                 ApduTrace& trace,
                                                                 std::uint8_t key_version,
                                                                 const bytes::Key16& enc,
                                                                 const bytes::Key16& mac) {
    // The SELECT without an AID, for the issuer security domain; its status word is checked here
    // and a rejection is reported under SleepModeConfig.
    const auto selected = transmit_traced(transport, CommandApdu::select(), trace);
    if (!selected) {
        return std::unexpected(selected.error());
    }
    if (!selected->sw.is_success()) {
        return std::unexpected(ProvisionError::card_rejected(Stage::SleepModeConfig, selected->sw));
    }
    {
        // A level-0 session only to be let in; dropped (keys wiped) at the end of this block.
        auto opened = scp03::open_channel(transport, trace, key_version, enc.view(), mac.view(), 0);
        // A handshake failure ends the step before any configuration exchange.
        if (!opened) {
            return std::unexpected(ProvisionError::from_handshake(opened.error()));
        }
    }
    // With the session gone every exchange is plain and there is no wrapped retry, so a rejected
    // read here ends the step as CardRejected.
    const auto first = get_config_plain(transport, trace);
    if (!first) {
        return std::unexpected(first.error());
    }
    return enable_power_saving(
        *first, [&](std::uint16_t word) { return set_config_plain(transport, word, trace); },
        [&] { return get_config_plain(transport, trace); });
}

}  // namespace pn::provision
