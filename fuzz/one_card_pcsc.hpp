// The part the fuzz targets' stand-in PC/SC services share: one reader with one card that is
// always present and connects at once under T=1. A stand-in adds how the card answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>

#include "pn/transport/pcsc_api.hpp"

namespace pn::fuzz {

class OneCardPcsc : public transport::PcscApi {
  public:
    transport::PcscResult establish_context(std::uint32_t /*scope*/,
                                            transport::PcscContext& context) override {
        context = 1;
        return transport::pcsc::kSuccess;
    }
    transport::PcscResult release_context(transport::PcscContext /*context*/) override {
        return transport::pcsc::kSuccess;
    }
    transport::PcscResult list_readers(transport::PcscContext /*context*/,
                                       std::span<char> /*buffer*/, std::uint32_t& length) override {
        length = 0;
        return transport::pcsc::kNoReadersAvailable;
    }
    transport::PcscResult get_status_change(
        transport::PcscContext /*context*/, std::uint32_t /*timeout_ms*/,
        std::span<transport::PcscReaderState> /*states*/) override {
        return transport::pcsc::kTimeout;
    }
    transport::PcscResult connect(transport::PcscContext /*context*/, const char* /*reader*/,
                                  std::uint32_t /*share_mode*/, std::uint32_t /*preferred*/,
                                  transport::PcscCard& card, std::uint32_t& active) override {
        card = 1;
        active = transport::pcsc::kProtocolT1;
        return transport::pcsc::kSuccess;
    }
    transport::PcscResult reconnect(transport::PcscCard /*card*/, std::uint32_t /*share_mode*/,
                                    std::uint32_t /*preferred*/, std::uint32_t /*initialization*/,
                                    std::uint32_t& active) override {
        active = transport::pcsc::kProtocolT1;
        return transport::pcsc::kSuccess;
    }
    transport::PcscResult disconnect(transport::PcscCard /*card*/,
                                     std::uint32_t /*disposition*/) override {
        return transport::pcsc::kSuccess;
    }
    // Nothing waits.
    void sleep(std::chrono::milliseconds /*duration*/) override {}
};

}  // namespace pn::fuzz
