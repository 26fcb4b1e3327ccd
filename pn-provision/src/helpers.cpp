/*
 * Turns personalization items into STORE DATA blocks and sends them, then the FACTORY transition
 * and the post-personalization commands. encode_dgi builds one tag-length-value per item,
 * encrypting it under the DEK when asked. split_blocks cuts those into pieces numbered in P2, and
 * deliver_payload and transition_to_factory send them wrapped through the caller's SCP03 channel.
 * The caller picks the transition's P2. Every exchange is appended to the caller's trace, and the
 * first failure stops the step with a transport or wrapping error, or with a CardRejected error
 * carrying that step's stage.
 */
#include "pn/provision/helpers.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "pn/log/log.hpp"
#include "pn/scp03/aes.hpp"

namespace pn::provision {
namespace {

using bytes::Bytes;
using transport::CommandApdu;
using transport::PcscTransport;

constexpr std::string_view kTarget = "pn_provision::helpers";

// Wipes before clearing so the secret does not stay in the buffer's storage after clear(); an
// empty buffer skips the wipe.
void wipe(Bytes& bytes) {
    if (!bytes.empty()) {
        bytes::secure_wipe(bytes.data(), bytes.size());
    }
    bytes.clear();
}

// Wraps and sends one command whose data may be secret; every buffer holding it is wiped.
std::expected<void, ProvisionError> send_secured(const PcscTransport& transport,
                                                 Scp03Channel& channel, CommandApdu command,
                                                 Stage stage, ApduTrace& trace) {
    auto wrapped = channel.wrap(std::move(command));
    if (!wrapped) {
        return std::unexpected(ProvisionError::scp03(wrapped.error()));
    }
    const auto response = transmit_traced(transport, *wrapped, trace);
    // The wrapped copy of the possibly secret data is wiped whether or not the exchange worked,
    // before the response is even looked at.
    wipe(wrapped->data);
    if (!response) {
        return std::unexpected(response.error());
    }
    if (!response->sw.is_success()) {
        return std::unexpected(ProvisionError::card_rejected(stage, response->sw));
    }
    return {};
}

}  // namespace

std::expected<bytes::SecureBytes, ProvisionError> encode_dgi(const PersonalizationItem& item,
                                                             const Key16& dek) {
    if (item.dgi.size() != 2) {
        return std::unexpected(ProvisionError::invalid_input(
            fmt::format("DGI tag must be 2 bytes, got {}", item.dgi.size())));
    }
    bytes::SecureBytes value;
    // ISO 9797-1 method 2 always adds at least one byte. So a 16-byte value pads to 32 bytes, and
    // its encrypted form gets length byte 0x20.
    if (item.encrypt) {
        Bytes padded = scp03::pad_iso9797_m2(item.data.view());
        static constexpr scp03::Block16 kZeroIv{};
        Bytes encrypted = scp03::aes128_cbc_encrypt(dek.view(), kZeroIv, padded);
        wipe(padded);
        value = bytes::SecureBytes(encrypted);
        wipe(encrypted);
    } else {
        value = item.data;
    }
    const std::size_t n = value.size();
    // Checked after encryption, because padding can push a value just under the limit over it.
    if (n > 0xFFFF) {
        return std::unexpected(
            ProvisionError::invalid_input(fmt::format("DGI value too long: {} bytes", n)));
    }
    bytes::SecureBytes out;
    out.append(item.dgi);
    // FF marks the long form, so a length of 255 itself takes three bytes: 254 gives FE, 255 gives
    // FF 00 FF, 300 gives FF 01 2C.
    if (n < 0xFF) {
        const std::array<std::uint8_t, 1> length = {static_cast<std::uint8_t>(n)};
        out.append(length);
    } else {
        const std::array<std::uint8_t, 3> length = {0xFF, static_cast<std::uint8_t>(n >> 8),
                                                    static_cast<std::uint8_t>(n & 0xFF)};
        out.append(length);
    }
    out.append(value.view());
    return out;
}

std::vector<StoreDataBlock> split_blocks(const std::vector<bytes::SecureBytes>& dgis,
                                         std::uint64_t max_block_len) {
    std::vector<StoreDataBlock> blocks;
    // A zero would keep offset from advancing, so it is raised to 1. For example, DGIs of 300 and
    // 10 bytes with a limit of 245 give blocks of 245 (P2 0), 55 (P2 1) and 10 (P2 2); a piece
    // never spans two DGIs.
    const std::size_t piece = static_cast<std::size_t>(std::max<std::uint64_t>(max_block_len, 1));
    std::uint8_t number = 0;
    for (const auto& dgi : dgis) {
        for (std::size_t offset = 0; offset < dgi.size(); offset += piece) {
            const std::size_t len = std::min(piece, dgi.size() - offset);
            StoreDataBlock block;
            block.data = bytes::SecureBytes(dgi.view().subspan(offset, len));
            block.p2 = number;
            // Wraps from 255 back to 0 once more than 256 blocks are cut.
            number = static_cast<std::uint8_t>(number + 1);
            blocks.push_back(std::move(block));
        }
    }
    return blocks;
}

std::expected<void, ProvisionError> deliver_payload(const PcscTransport& transport,
                                                    Scp03Channel& channel,
                                                    const std::vector<StoreDataBlock>& blocks,
                                                    ApduTrace& trace) {
    PN_INFO(kTarget, "store data blocks prepared", log::field("block_count", blocks.size()));
    for (const auto& block : blocks) {
        CommandApdu command(0x80, 0xE2, block.p1, block.p2);
        // Room for padding and the MAC, so wrapping never reallocates (and leaves) the data.
        command.data.reserve(block.data.size() + 16 + 8);
        command.data.assign(block.data.begin(), block.data.end());
        if (auto sent =
                send_secured(transport, channel, std::move(command), Stage::PayloadDelivery, trace);
            !sent) {
            // Returns the failing block's error at once; later blocks are not sent.
            return sent;
        }
    }
    return {};
}

std::expected<void, ProvisionError> transition_to_factory(const PcscTransport& transport,
                                                          Scp03Channel& channel, std::uint8_t p2,
                                                          ApduTrace& trace) {
    auto sent = send_secured(transport, channel, CommandApdu(0x80, 0xE2, 0x80, p2),
                             Stage::LifecycleTransition, trace);
    if (sent) {
        PN_INFO(kTarget, "lifecycle transitioned to FACTORY");
    }
    return sent;
}

std::expected<void, ProvisionError> send_post_personalization(
    const PcscTransport& transport, const std::vector<PostPersonalizationCommand>& commands,
    ApduTrace& trace) {
    for (const auto& c : commands) {
        // Built without Le and sent unwrapped; the channel is not used for these commands.
        const auto command = CommandApdu(c.cla, c.ins, c.p1, c.p2).with_data(c.data);
        const auto response = transmit_traced(transport, command, trace);
        if (!response) {
            return std::unexpected(response.error());
        }
        if (!response->sw.is_success()) {
            return std::unexpected(
                ProvisionError::card_rejected(Stage::PostPersonalization, response->sw));
        }
    }
    // An empty list logs nothing and still succeeds.
    if (!commands.empty()) {
        PN_INFO(kTarget, "post-personalization commands sent",
                log::field("count", commands.size()));
    }
    return {};
}

}  // namespace pn::provision
