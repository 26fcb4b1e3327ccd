// Read mode on a scripted card: the ATR, UID, the identity reads, INITIALIZE UPDATE and, with keys
// for the QZT id, the local cryptogram check and EXTERNAL AUTHENTICATE. The card's own answers
// make a development fob (QZT 0A01) whose INITIALIZE UPDATE answer carries the right card
// cryptogram for the station's challenge, so the input reaches the authenticated path too.
// The report must show the INITIALIZE UPDATE answer's fields; a card without a usable answer
// is only identified.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "pn/bytes/codec.hpp"
#include "pn/scp03/derive.hpp"
#include "pn/station/dev_profile_config.hpp"
#include "pn/station/fob_job.hpp"
#include "scripted_card.hpp"
#include "validation_model.hpp"

namespace {

using pn::bytes::Bytes;
using pn::bytes::ByteView;
using pn::fuzz::require;
using pn::fuzz::starts_with;

constexpr std::array<std::uint8_t, 2> kQzt = {0x0A, 0x01};
constexpr pn::scp03::Challenge kCardChallenge = {0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8};

// 80 50 00 00 08 <host challenge> 00: key diversification data, key version 30, SCP03 i=70,
// the card challenge, the card cryptogram, the sequence counter.
std::optional<Bytes> initialize_update_answer(ByteView command) {
    const auto keys = pn::station::find_dev_profile(kQzt);
    if (!keys || command.size() < 13) {
        return std::nullopt;
    }
    pn::scp03::Challenge host{};
    std::copy_n(command.begin() + 5, host.size(), host.begin());
    const std::span<const std::uint8_t, 16> k_enc(keys->data(), 16);
    const std::span<const std::uint8_t, 16> k_mac(keys->data() + 16, 16);
    const auto session = pn::scp03::derive_session_keys(k_enc, k_mac, host, kCardChallenge);
    const auto cryptogram =
        pn::scp03::compute_card_cryptogram(session.s_mac.view(), host, kCardChallenge);
    Bytes answer = {0xA6, 0x27, 0xFB, 0xB7, 0x9A, 0x92, 0x22, 0x30, 0x41, 0x74, 0x30, 0x03, 0x70};
    answer.insert(answer.end(), kCardChallenge.begin(), kCardChallenge.end());
    answer.insert(answer.end(), cryptogram.begin(), cryptogram.end());
    answer.insert(answer.end(), {0x00, 0x00, 0x2A, 0x90, 0x00});
    return answer;
}

std::optional<Bytes> canned(ByteView command) {
    if (starts_with(command, {0xFF, 0xCA})) {
        return Bytes{0x04, 0xF3, 0x64, 0xF2, 0x9E, 0x7E, 0xE6, 0x90, 0x00};
    }
    if (starts_with(command, {0x00, 0xA4})) {
        return Bytes{0x90, 0x00};
    }
    if (starts_with(command, {0x80, 0xCA, 0x00, 0xFE})) {
        return Bytes{0xDF, 0x28, 0x09,    0x00,    0x00, 0x00, 0x00,
                     0x00, 0x00, kQzt[0], kQzt[1], 0x90, 0x00};
    }
    if (starts_with(command, {0x80, 0xCA, 0x01, 0x51})) {
        return Bytes{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x90, 0x00};
    }
    if (starts_with(command, {0x80, 0x50, 0x00, 0x00, 0x08})) {
        return initialize_update_answer(command);
    }
    if (starts_with(command, {0x84, 0x82})) {
        return Bytes{0x90, 0x00};
    }
    return std::nullopt;
}

// The last INITIALIZE UPDATE exchange that gave a status word.
const pn::fuzz::Exchange* initialize_update(const std::vector<pn::fuzz::Exchange>& exchanges) {
    const pn::fuzz::Exchange* last = nullptr;
    for (const auto& e : exchanges) {
        if (starts_with(e.command, {0x80, 0x50}) && e.answer && e.answer->size() >= 2) {
            last = &e;
        }
    }
    return last;
}

std::string hex(ByteView bytes) {
    return pn::bytes::to_hex(bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first byte gives the ATR's length (none above 33), the ATR follows.
    pn::fuzz::InputCursor head(ByteView(data, size));
    const std::uint8_t atr_length = head.byte();
    const std::optional<Bytes> atr =
        atr_length <= 33 ? std::optional<Bytes>(head.take(atr_length)) : std::nullopt;
    const auto card = std::make_shared<pn::fuzz::ScriptedCard>(head.rest(), canned);
    if (atr) {
        card->set_atr(*atr);
    }
    const std::string atr_text = atr ? hex(*atr) : std::string("<unknown>");
    const auto state = pn::station::read_fob(pn::fuzz::kScriptedReader, card);
    const auto& exchanges = card->exchanges();
    const auto* init = initialize_update(exchanges);
    // The UID is read first.
    pn::fuzz::ExchangeReplay replay(exchanges);
    const auto uid = replay.transmit({0xFF, 0xCA, 0x00, 0x00, 0x00});
    const std::string uid_text =
        uid && pn::fuzz::sw1_of(*uid) == 0x90 && pn::fuzz::sw2_of(*uid) == 0x00
            ? hex(pn::fuzz::data_of(*uid))
            : std::string();

    if (const auto* read = std::get_if<pn::station::ReaderState::FobRead>(&state.value)) {
        const auto& report = read->report;
        require(report.uid == uid_text && report.atr == atr_text &&
                report.reader_name == pn::fuzz::kScriptedReader);
        if (report.qzt == "<unknown>") {
            require(report.auth_status == "No keys for QZT ID FFFF");
        }
        if (report.auth_status.starts_with("No keys for QZT ID ")) {
            require(report.card_cryptogram.empty());
        }
        require(init != nullptr);
        const ByteView command(init->command);
        const ByteView answer(*init->answer);
        require(answer.size() >= 34 && answer[answer.size() - 2] == 0x90 &&
                answer[answer.size() - 1] == 0x00);
        require(report.key_version == answer[10] && report.scp_id == answer[11] &&
                report.scp_i == answer[12]);
        require(report.card_challenge == hex(answer.subspan(13, 8)));
        require(report.sequence_counter == hex(answer.subspan(29, 3)));
        require(command.size() >= 13 && report.host_challenge == hex(command.subspan(5, 8)));
        require(report.card_cryptogram.empty() ||
                report.card_cryptogram == hex(answer.subspan(21, 8)));
        if (report.auth_status == "Authenticated (local keys)") {
            require(!report.external_auth.empty());
            require(starts_with(exchanges.back().command, {0x84, 0x82, 0x01, 0x00}));
        } else {
            require(report.external_auth.empty());
            require(!starts_with(exchanges.back().command, {0x84}));
        }
    } else if (const auto* identified =
                   std::get_if<pn::station::ReaderState::FobIdentified>(&state.value)) {
        require(identified->uid == uid_text && identified->atr == atr_text);
        // No usable answer: none, a refusal or one too short.
        require(init == nullptr || init->answer->size() < 34 ||
                (*init->answer)[init->answer->size() - 2] != 0x90 || init->answer->back() != 0x00);
    } else {
        // Only the host challenge can fail before the card answers.
        require(std::holds_alternative<pn::station::ReaderState::Error>(state.value));
    }
    return 0;
}
