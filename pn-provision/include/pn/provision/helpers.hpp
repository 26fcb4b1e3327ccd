// Payload encoding and the card exchanges of the engine's later stages.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "pn/bytes/secure.hpp"
#include "pn/provision/audit.hpp"
#include "pn/provision/errors.hpp"
#include "pn/provision/lib.hpp"
#include "pn/scp03/channel.hpp"
#include "pn/transport/pcsc.hpp"

namespace pn::provision {

struct StoreDataBlock {
    bytes::SecureBytes data;
    std::uint8_t p1 = 0x00;
    std::uint8_t p2 = 0x00;  // block number, modulo 256 across the run
};

// Tag, length (one byte below 255, else FF hi lo), value (encrypted under `dek` when asked).
// Fails with InvalidInput for a tag that is not 2 bytes or a value longer than 65535 bytes.
std::expected<bytes::SecureBytes, ProvisionError> encode_dgi(const PersonalizationItem& item,
                                                             const Key16& dek);

// Cuts each DGI into pieces of at most `max_block_len` bytes (never mixing DGIs) and numbers
// them from 0. `max_block_len` must be at least 1.
std::vector<StoreDataBlock> split_blocks(const std::vector<bytes::SecureBytes>& dgis,
                                         std::uint64_t max_block_len);

// STORE DATA 80 E2 00 P2 per block, wrapped; stops at the first failure (PAYLOAD_DELIVERY).
std::expected<void, ProvisionError> deliver_payload(const transport::PcscTransport& transport,
                                                    Scp03Channel& channel,
                                                    const std::vector<StoreDataBlock>& blocks,
                                                    ApduTrace& trace);

// STORE DATA 80 E2 80 P2 without data, wrapped (LIFECYCLE_TRANSITION).
std::expected<void, ProvisionError> transition_to_factory(const transport::PcscTransport& transport,
                                                          Scp03Channel& channel, std::uint8_t p2,
                                                          ApduTrace& trace);

// Each command plain, in order (POST_PERSONALIZATION).
std::expected<void, ProvisionError> send_post_personalization(
    const transport::PcscTransport& transport,
    const std::vector<PostPersonalizationCommand>& commands, ApduTrace& trace);

}  // namespace pn::provision
