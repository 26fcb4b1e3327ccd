// The identity reads of a fob (SELECT ISD, GET DATA 00FE for the QZT id, GET DATA 0151 for the
// chip id, the reader UID as fallback) on a scripted card answering as the input decides. The
// identity must be one the answers allow: the QZT text is "<unknown>" or the id's four
// upper-case hex digits, the chip id the first ten bytes of a successful chip answer, else the
// reader UID or nothing.
#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "pn/station/card_ops.hpp"
#include "scripted_card.hpp"

namespace {

using pn::bytes::Bytes;
using pn::bytes::ByteView;
using pn::fuzz::require;
using pn::fuzz::starts_with;

// A well-formed fob: a QZT answer with the id at bytes 9 and 10, a chip id, a UID.
std::optional<Bytes> canned(ByteView command) {
    if (starts_with(command, {0x00, 0xA4})) {
        return Bytes{0x6F, 0x00, 0x90, 0x00};
    }
    if (starts_with(command, {0x80, 0xCA, 0x00, 0xFE})) {
        return Bytes{0xDF, 0x28, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0A, 0x5C, 0x90, 0x00};
    }
    if (starts_with(command, {0x80, 0xCA, 0x01, 0x51})) {
        return Bytes{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x90, 0x00};
    }
    if (starts_with(command, {0xFF, 0xCA})) {
        return Bytes{0x04, 0xF3, 0x64, 0xF2, 0x9E, 0x7E, 0xE6, 0x90, 0x00};
    }
    return std::nullopt;
}

// The data of each successful answer (status 90 00) to commands starting with `prefix`.
std::vector<Bytes> successes(const std::vector<pn::fuzz::Exchange>& exchanges,
                             std::initializer_list<std::uint8_t> prefix) {
    std::vector<Bytes> out;
    for (const auto& e : exchanges) {
        if (starts_with(e.command, prefix) && e.answer && e.answer->size() >= 2 &&
            (*e.answer)[e.answer->size() - 2] == 0x90 && e.answer->back() == 0x00) {
            out.emplace_back(e.answer->begin(), e.answer->end() - 2);
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto card = std::make_shared<pn::fuzz::ScriptedCard>(ByteView(data, size), canned);
    const auto transport = pn::fuzz::connect_scripted(card);
    const auto identity = pn::station::read_fob_identity(transport);
    const auto& exchanges = card->exchanges();

    const auto qzt_answers = successes(exchanges, {0x80, 0xCA, 0x00, 0xFE});
    if (identity.qzt_text == "<unknown>") {
        require(identity.qzt_id == (std::array<std::uint8_t, 2>{0xFF, 0xFF}));
    } else {
        require(identity.qzt_text ==
                fmt::format("{:02X}{:02X}", identity.qzt_id[0], identity.qzt_id[1]));
        require(!qzt_answers.empty() && qzt_answers.back().size() >= 11 &&
                qzt_answers.back()[9] == identity.qzt_id[0] &&
                qzt_answers.back()[10] == identity.qzt_id[1]);
    }

    const auto chip_answers = successes(exchanges, {0x80, 0xCA, 0x01, 0x51});
    const auto uid_answers = successes(exchanges, {0xFF, 0xCA});
    const bool from_chip = !chip_answers.empty() && chip_answers.back().size() >= 10;
    if (from_chip) {
        require(identity.chip_id ==
                Bytes(chip_answers.back().begin(), chip_answers.back().begin() + 10));
    } else if (!uid_answers.empty()) {
        require(identity.chip_id == uid_answers.back());
    } else {
        require(identity.chip_id.empty());
    }
    // At most the three reads and the UID, each with the transport's three tries.
    require(exchanges.size() <= 12);
    return 0;
}
