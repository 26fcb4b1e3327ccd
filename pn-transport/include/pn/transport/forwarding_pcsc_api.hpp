// A PC/SC interface that passes every call on to another one. Decorators that watch some of the
// calls (counting what is open, timing the waits) derive from it and override only those.
#pragma once

#include <memory>
#include <utility>

#include "pn/transport/pcsc_api.hpp"

namespace pn::transport {

// Each override hands its arguments to `inner_` unchanged and returns its result as is. A subclass
// that watches a call can override it, do its work and call this base version to continue down the
// chain.
class ForwardingPcscApi : public PcscApi {
  public:
    // `inner_` is dereferenced by every call without a check, so it must not be null. Shared
    // ownership lets several decorators wrap the same implementation.
    explicit ForwardingPcscApi(std::shared_ptr<PcscApi> inner) : inner_(std::move(inner)) {}

    PcscResult establish_context(std::uint32_t scope, PcscContext& context) override {
        return inner_->establish_context(scope, context);
    }
    PcscResult release_context(PcscContext context) override {
        return inner_->release_context(context);
    }
    // An empty `buffer` is passed on as is, so a length-only query reaches the inner
    // implementation unchanged.
    PcscResult list_readers(PcscContext context, std::span<char> buffer,
                            std::uint32_t& length) override {
        return inner_->list_readers(context, buffer, length);
    }
    PcscResult get_status_change(PcscContext context, std::uint32_t timeout_ms,
                                 std::span<PcscReaderState> states) override {
        return inner_->get_status_change(context, timeout_ms, states);
    }
    PcscResult connect(PcscContext context, const char* reader, std::uint32_t share_mode,
                       std::uint32_t preferred_protocols, PcscCard& card,
                       std::uint32_t& active_protocol) override {
        return inner_->connect(context, reader, share_mode, preferred_protocols, card,
                               active_protocol);
    }
    PcscResult reconnect(PcscCard card, std::uint32_t share_mode, std::uint32_t preferred_protocols,
                         std::uint32_t initialization, std::uint32_t& active_protocol) override {
        return inner_->reconnect(card, share_mode, preferred_protocols, initialization,
                                 active_protocol);
    }
    PcscResult disconnect(PcscCard card, std::uint32_t disposition) override {
        return inner_->disconnect(card, disposition);
    }
    // `received` is forwarded by reference, so the size going in and the length the inner call
    // writes back both pass through.
    PcscResult transmit(PcscCard card, PcscPci pci, bytes::ByteView send,
                        std::span<std::uint8_t> receive, std::uint32_t& received) override {
        return inner_->transmit(card, pci, send, receive, received);
    }
    PcscResult get_attrib(PcscCard card, std::uint32_t attribute, std::span<std::uint8_t> buffer,
                          std::uint32_t& length) override {
        return inner_->get_attrib(card, attribute, buffer, length);
    }
    // Forwarding `sleep` lets a scripted implementation at the end of the chain skip real waits,
    // even under several decorators.
    void sleep(std::chrono::milliseconds duration) override { inner_->sleep(duration); }

  private:
    std::shared_ptr<PcscApi> inner_;
};

}  // namespace pn::transport
