// One PC/SC connection to a card, and the reader monitor that reports cards coming and going.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "pn/bytes/bytes.hpp"
#include "pn/bytes/secure.hpp"
#include "pn/transport/apdu.hpp"
#include "pn/transport/message_channel.hpp"
#include "pn/transport/pcsc_api.hpp"

namespace pn::transport {

// Failure of an exchange on an open connection.
class TransportError {
  public:
    enum class Kind : std::uint8_t { Io, Rejected };

    static TransportError io(std::string text) { return {Kind::Io, std::move(text)}; }
    static TransportError rejected(std::string text) { return {Kind::Rejected, std::move(text)}; }

    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }
    // "transport I/O error: ..." / "applet rejected command: ..."
    std::string display() const;

    friend bool operator==(const TransportError&, const TransportError&) = default;

  private:
    TransportError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
};

// Failure of the PC/SC service or of opening a connection.
class PcscError {
  public:
    enum class Kind : std::uint8_t { NoReaders, Service };

    static PcscError no_readers() { return {Kind::NoReaders, {}}; }
    static PcscError service(std::string text) { return {Kind::Service, std::move(text)}; }

    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }
    // "no PC/SC readers found" / "PC/SC service error: ..."
    std::string display() const;

    friend bool operator==(const PcscError&, const PcscError&) = default;

  private:
    PcscError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
};

// One open connection: its own context, the card handle and the active protocol. Destroying it
// disconnects (leaving the card as it is) and then releases the context.
class PcscTransport {
  public:
    // Fails with Service: "establish context: 0x...", "invalid reader name" (a NUL inside the
    // name), "connect: 0x..." (sharing violations are tried 5 times, 200 ms apart). No context
    // is left behind on failure.
    static std::expected<PcscTransport, PcscError> connect(
        std::string_view reader, std::shared_ptr<PcscApi> api = system_pcsc_api());

    PcscTransport(const PcscTransport&) = delete;
    PcscTransport& operator=(const PcscTransport&) = delete;
    PcscTransport(PcscTransport&& other) noexcept;
    PcscTransport& operator=(PcscTransport&& other) noexcept;
    ~PcscTransport();

    // Resets the card (cold). Fails with Io "SCardReconnect(RESET) failed: 0x..."; the handle
    // stays as it was then.
    std::expected<void, TransportError> cold_reset();

    // Encodes and exchanges the command. Any status word is a successful exchange. Fails with
    // Io: the encoder's text (nothing sent), or the last of three failed tries.
    std::expected<ResponseApdu, TransportError> transmit(const CommandApdu& command) const;
    // Exchanges already encoded bytes, up to 3 tries 100 ms apart.
    std::expected<ResponseApdu, TransportError> transmit_raw(bytes::ByteView command) const;

    // The contactless UID through the reader's FF CA 00 00 00. A status word other than 90 00
    // fails with Rejected "UID read failed: SW1SW2".
    std::expected<bytes::Bytes, TransportError> read_uid() const;

    // The ATR as lower-case hex. Fails with "get attr len failed" or "get attr failed".
    std::expected<std::string, std::string> atr() const;

    // SCARD_PROTOCOL_T0, _T1 or _RAW.
    std::uint32_t protocol() const { return protocol_; }

  private:
    PcscTransport(std::shared_ptr<PcscApi> api, PcscContext context, PcscCard card,
                  std::uint32_t protocol, bytes::SecureBytes receive)
        : api_(std::move(api)),
          context_(context),
          card_(card),
          protocol_(protocol),
          receive_(std::move(receive)) {}
    void close();

    std::shared_ptr<PcscApi> api_;  // empty once moved from
    PcscContext context_ = 0;
    PcscCard card_ = 0;
    std::uint32_t protocol_ = pcsc::kProtocolT0;
    // The receive buffer of this connection's exchanges: all zero between them, wiped when freed.
    // Scratch space, not state (hence mutable); exchanges on one transport are one thread's at a
    // time.
    mutable bytes::SecureBytes receive_;
};

// What the reader monitor reports.
class ReaderEvent {
  public:
    enum class Kind : std::uint8_t { NoReaders, CardPresent, CardRemoved, Error };

    static ReaderEvent no_readers() { return {Kind::NoReaders, {}}; }
    static ReaderEvent card_present(std::string reader) {
        return {Kind::CardPresent, std::move(reader)};
    }
    static ReaderEvent card_removed() { return {Kind::CardRemoved, {}}; }
    static ReaderEvent error(std::string text) { return {Kind::Error, std::move(text)}; }

    Kind kind() const { return kind_; }
    // The reader name of CardPresent.
    const std::string& reader() const { return text_; }
    // The text of Error.
    const std::string& text() const { return text_; }
    // "NoReaders", "CardPresent(name)", "CardRemoved", "Error(text)"
    std::string display() const;

    friend bool operator==(const ReaderEvent&, const ReaderEvent&) = default;

  private:
    ReaderEvent(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
};

using StopFlag = std::shared_ptr<std::atomic<bool>>;

// The body of the "nfc-monitor" thread. Runs until `stop` is seen set at the start of a pass.
// While no first context can be made it sends Error "PC/SC context: ..." and tries again after
// 3 s. Sends only events; a send without a receiver is ignored.
void monitor_readers(Sender<ReaderEvent> events, StopFlag stop,
                     std::shared_ptr<PcscApi> api = system_pcsc_api());

// Owns the monitor thread: destroying it sets the stop flag and waits for the thread.
class MonitorHandle {
  public:
    MonitorHandle() = default;
    MonitorHandle(StopFlag stop, std::thread thread)
        : stop_(std::move(stop)), join_(std::move(thread)) {}
    MonitorHandle(const MonitorHandle&) = delete;
    MonitorHandle& operator=(const MonitorHandle&) = delete;
    MonitorHandle(MonitorHandle&& other) noexcept
        : stop_(std::move(other.stop_)), join_(std::exchange(other.join_, std::nullopt)) {}
    MonitorHandle& operator=(MonitorHandle&& other) noexcept;
    ~MonitorHandle() { stop_and_join(); }

    bool running() const { return join_.has_value(); }

  private:
    void stop_and_join() noexcept;

    StopFlag stop_;
    std::optional<std::thread> join_;
};

// Starts "nfc-monitor". If the thread cannot be started, sends an Error event and returns a
// handle without a thread.
MonitorHandle start_monitor(Sender<ReaderEvent> events,
                            std::shared_ptr<PcscApi> api = system_pcsc_api());

}  // namespace pn::transport
