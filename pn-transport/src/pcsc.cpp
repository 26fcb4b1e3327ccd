/*
 * Opens and drives a single card connection, and watches the readers on a background thread, all
 * through the PcscApi seam. PcscTransport::connect establishes a context and connects to a named
 * reader. transmit then encodes an APDU, retries the exchange and splits the reply into data and
 * status word, and wipes its buffers along the way. start_monitor runs a Monitor that polls the
 * reader list and card states and turns changes into ReaderEvents on a Sender. The MonitorHandle
 * it returns holds the shared stop flag and the thread, and stop_and_join ends both.
 * describe_pcsc_result and the display methods turn codes and kinds into text through tables tied
 * to their enums by static_asserts.
 */
#include "pn/transport/pcsc.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

#include "pn/bytes/secure.hpp"
#include "pn/transport/thread_name.hpp"

namespace pn::transport {
namespace {

using namespace std::chrono_literals;

// Each text takes the error's detail text; the formats are checked when compiled.
using DetailFormat = fmt::format_string<const std::string&>;

// Indexed by TransportError::Kind; each format takes the error's text as its one argument.
constexpr std::array<DetailFormat, 2> kTransportErrorTexts = {
    "transport I/O error: {}",
    "applet rejected command: {}",
};
static_assert(kTransportErrorTexts.size() ==
              static_cast<std::size_t>(TransportError::Kind::Rejected) + 1);

// Indexed by PcscError::Kind. The NoReaders entry has no placeholder, and fmt ignores the extra
// argument.
constexpr std::array<DetailFormat, 2> kPcscErrorTexts = {
    "no PC/SC readers found",
    "PC/SC service error: {}",
};
static_assert(kPcscErrorTexts.size() == static_cast<std::size_t>(PcscError::Kind::Service) + 1);

// Bare names for ReaderEvent::display, indexed by ReaderEvent::Kind.
constexpr std::array<std::string_view, 4> kReaderEventNames = {
    "NoReaders",
    "CardPresent",
    "CardRemoved",
    "Error",
};
static_assert(kReaderEventNames.size() == static_cast<std::size_t>(ReaderEvent::Kind::Error) + 1);

// 0x80100001 .. 0x80100031
constexpr std::array<std::string_view, 0x31> kErrorDescriptions = {
    "An internal consistency check failed",
    "The action was cancelled by an SCardCancel request",
    "The supplied handle was invalid",
    "One or more of the supplied parameters could not be properly interpreted",
    "Registry startup information is missing or invalid",
    "Not enough memory available to complete this command",
    "An internal consistency timer has expired",
    "The data buffer to receive returned data is too small for the returned data",
    "The specified reader name is not recognized",
    "The user-specified timeout value has expired",
    "The smart card cannot be accessed because of other connections outstanding",
    "The operation requires a Smart Card, but no Smart Card is currently in the device",
    "The specified smart card name is not recognized",
    "The system could not dispose of the media in the requested manner",
    "The requested protocols are incompatible with the protocol currently in use with the smart "
    "card",
    "The reader or smart card is not ready to accept commands",
    "One or more of the supplied parameters values could not be properly interpreted",
    "The action was cancelled by the system, presumably to log off or shut down",
    "An internal communications error has been detected",
    "An internal error has been detected, but the source is unknown",
    "An ATR obtained from the registry is not a valid ATR string",
    "An attempt was made to end a non-existent transaction",
    "The specified reader is not currently available for use",
    "The operation has been aborted to allow the server application to exit",
    "The PCI Receive buffer was too small",
    "The reader driver does not meet minimal requirements for support",
    "The reader driver did not produce a unique reader name",
    "The smart card does not meet minimal requirements for support",
    "The Smart card resource manager is not running",
    "The Smart card resource manager has shut down",
    "An unexpected card error has occurred",
    "No Primary Provider can be found for the smart card",
    "The requested order of object creation is not supported",
    "This smart card does not support the requested feature",
    "The identified directory does not exist in the smart card",
    "The identified file does not exist in the smart card",
    "The supplied path does not represent a smart card directory",
    "The supplied path does not represent a smart card file",
    "Access is denied to this file",
    "The smart card does not have enough memory to store the information",
    "There was an error trying to set the smart card file object pointer",
    "The supplied PIN is incorrect",
    "An unrecognized error code was returned from a layered component",
    "The requested certificate does not exist",
    "The requested certificate could not be obtained",
    "Cannot find a smart card reader",
    "A communications error with the smart card has been detected",
    "The requested key container does not exist on the smart card",
    "The Smart card resource manager is too busy to complete this operation",
};

// 0x80100065 .. 0x80100072
constexpr std::array<std::string_view, 0x0E> kWarningDescriptions = {
    "The reader cannot communicate with the card, due to ATR string configuration conflicts",
    "The smart card is not responding to a reset",
    "Power has been removed from the smart card, so that further communication is not possible",
    "The smart card has been reset, so any shared state information is invalid",
    "The smart card has been removed, so further communication is not possible",
    "Access was denied because of a security violation",
    "The card cannot be accessed because the wrong PIN was presented",
    "The card cannot be accessed because the maximum number of PIN entry attempts has been "
    "reached",
    "The end of the smart card file has been reached",
    "The action was cancelled by the user",
    "No PIN was presented to the smart card",
    "The requested item could not be found in the cache",
    "The requested cache item is too old and was deleted from the cache",
    "The new cache item exceeds the maximum per-item size defined for the cache",
};

// connect sleeps after every sharing violation, including the last, so five violations cost five
// pauses: 1 s in all.
constexpr auto kConnectPause = 200ms;
constexpr int kConnectTries = 5;
// transmit_raw pauses only between tries, so three failures cost two pauses: 200 ms.
constexpr auto kTransmitPause = 100ms;
constexpr int kTransmitTries = 3;

// Bounds each status wait, and so how long one monitor pass can block before the stop flag is
// checked again.
constexpr std::uint32_t kStatusTimeoutMs = 100;
constexpr auto kTimeoutPause = 1s;
constexpr auto kNoReadersPause = 2s;
constexpr auto kErrorPause = 3s;
// The fetch buffer is the announced listing length plus this many bytes.
constexpr std::size_t kListingSlack = 256;
// The longest answer to reset a card can give.
constexpr std::uint32_t kMaxAtrLength = 33;

// Wipes the first `length` bytes of a buffer on every way out of a scope.
struct WipeOnExit {
    // The buffer is only viewed; the span does not own it.
    std::span<std::uint8_t> buffer;
    std::size_t length;
    WipeOnExit(std::span<std::uint8_t> buffer_, std::size_t length_)
        : buffer(buffer_), length(length_) {}
    // Not copyable, so each wipe runs exactly once, from the one owning object.
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;
    ~WipeOnExit() { bytes::secure_wipe(buffer.data(), length); }
};

// Raw and T1 pass through unchanged. Any other value, including 0, is treated as T0.
std::uint32_t map_protocol(std::uint32_t active) {
    if (active == pcsc::kProtocolRaw || active == pcsc::kProtocolT1) {
        return active;
    }
    return pcsc::kProtocolT0;
}

// Any protocol other than T0 or T1 uses the raw PCI.
PcscPci pci_for(std::uint32_t protocol) {
    switch (protocol) {
        case pcsc::kProtocolT0:
            return PcscPci::T0;
        case pcsc::kProtocolT1:
            return PcscPci::T1;
        default:
            return PcscPci::Raw;
    }
}

// Always eight upper-case hex digits, for example 255 becomes "0x000000FF".
std::string hex_code(PcscResult code) {
    return fmt::format("0x{:08X}", code);
}

// Decodes each multi-byte sequence in full before accepting it. It rejects a bad lead byte, a
// truncated sequence, a bad continuation byte, overlong forms, values above 0x10FFFF and
// surrogates. For example, C0 80 decodes to 0, which is below 0x80, so it is rejected as overlong.
bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<std::uint8_t>(text[i]);
        std::size_t extra = 0;
        std::uint32_t cp = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        }
        if ((lead & 0xE0) == 0xC0) {
            extra = 1;
            cp = lead & 0x1Fu;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2;
            cp = lead & 0x0Fu;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3;
            cp = lead & 0x07u;
        } else {
            return false;
        }
        // The continuation bytes sit at i+1 .. i+extra, and all of them must lie inside the text.
        if (i + extra >= text.size()) {
            return false;
        }
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto cont = static_cast<std::uint8_t>(text[i + k]);
            if ((cont & 0xC0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (cont & 0x3Fu);
        }
        // Smallest value each sequence length may encode, indexed by the number of continuation
        // bytes.
        static constexpr std::array<std::uint32_t, 4> kMinimum = {0, 0x80, 0x800, 0x10000};
        // For example, ED A0 80 decodes to 0xD800, a surrogate, and is rejected.
        if (cp < kMinimum.at(extra) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

// Splits a multi-string at its NULs, stopping at the first empty name.
std::vector<std::string> split_reader_names(std::span<const char> buffer) {
    std::vector<std::string> names;
    std::size_t start = 0;
    // For example, "A\0B\0\0" yields {"A", "B"}. A name that is not valid UTF-8 is dropped, and
    // the scan goes on after it.
    while (start < buffer.size()) {
        const auto begin = buffer.begin() + static_cast<std::ptrdiff_t>(start);
        // If no NUL is left, the name runs to the buffer's end, and start then moves past the
        // size, which ends the loop.
        const auto nul = std::find(begin, buffer.end(), '\0');
        if (nul == begin) {
            break;
        }
        std::string name(begin, nul);
        if (valid_utf8(name)) {
            names.push_back(std::move(name));
        }
        start += static_cast<std::size_t>(nul - begin) + 1;
    }
    return names;
}

// The card event counter pcsc-lite and WinSCard keep in the upper 16 bits.
std::uint32_t event_count(std::uint32_t event_state) {
    return event_state >> 16;
}

bytes::Bytes atr_of(const PcscReaderState& state) {
    // atr_length comes from the service, so it is clamped to the array before slicing.
    const std::size_t length = std::min<std::size_t>(state.atr_length, state.atr.size());
    return bytes::Bytes(state.atr.begin(), state.atr.begin() + static_cast<std::ptrdiff_t>(length));
}

// Runs on the monitor thread. It owns the context, the last reader list, the per-reader states and
// at most one tracked card. The first present card it sees is tracked; cards in other readers
// raise no events while one is tracked.
class Monitor {
  public:
    Monitor(Sender<ReaderEvent> events, PcscApi& api) : events_(std::move(events)), api_(api) {}

    // The stop flag is read once per iteration, so stopping can wait out a whole pass, including
    // its 1 to 3 s pauses.
    void run(const std::atomic<bool>& stop) {
        while (true) {
            if (stop.load(std::memory_order_relaxed)) {
                names_.clear();
                states_.clear();
                if (context_) {
                    api_.release_context(*context_);
                }
                return;
            }
            // Until the first context exists, only start runs. Later losses of the context go
            // through reestablish_context in pass.
            if (!started_ && !start()) {
                continue;
            }
            pass();
        }
    }

  private:
    struct Tracked {
        std::string reader;
        // Kept across the state rebuilds, so a card swapped within one pause is seen.
        std::uint32_t event_count = 0;
        bytes::Bytes atr;
    };

    // Listing is a two-call exchange: a size query with no buffer, then the fetch.
    // NoReadersAvailable counts as an empty list on both calls.
    void pass() {
        if (!context_ && !reestablish_context()) {
            return;
        }
        const PcscContext context = *context_;

        std::uint32_t length = 0;
        PcscResult r = api_.list_readers(context, {}, length);
        if (r == pcsc::kNoReadersAvailable) {
            length = 0;
        } else if (r != pcsc::kSuccess) {
            error_path(r);
            return;
        }
        if (length == 0) {
            no_readers_path();
            return;
        }

        std::vector<char> buffer(static_cast<std::size_t>(length) + kListingSlack, '\0');
        auto returned = static_cast<std::uint32_t>(buffer.size());
        r = api_.list_readers(context, buffer, returned);
        std::vector<std::string> names;
        if (r == pcsc::kNoReadersAvailable) {
            // empty list
        } else if (r != pcsc::kSuccess) {
            error_path(r);
            return;
        } else {
            // Never trusts returned beyond the buffer actually handed over.
            const std::size_t used = std::min<std::size_t>(returned, buffer.size());
            names = split_reader_names(std::span<const char>(buffer.data(), used));
        }
        if (names.empty()) {
            no_readers_path();
            return;
        }

        // States are rebuilt only when the reader list changes. Unchanged lists keep each state's
        // current_state, so the wait reports only new changes. A tracked card whose reader
        // disappeared is announced as removed first.
        if (names != names_) {
            names_ = std::move(names);
            if (tracked_ &&
                std::find(names_.begin(), names_.end(), tracked_->reader) == names_.end()) {
                send(ReaderEvent::card_removed());
                tracked_.reset();
            }
            states_.clear();
            for (const auto& name : names_) {
                PcscReaderState state;
                state.name = name;
                states_.push_back(std::move(state));
            }
        }

        r = api_.get_status_change(context, kStatusTimeoutMs, states_);
        // Every non-success result, including a wait that ends with no change, drops the list and
        // states and pauses 1 s. The next pass then rebuilds fresh states.
        if (r != pcsc::kSuccess) {
            names_.clear();
            states_.clear();
            api_.sleep(kTimeoutPause);
            return;
        }

        // walk reads event_state before it is copied into current_state. Reversing the two loops
        // would hide every change from walk.
        for (const auto& state : states_) {
            walk(state);
        }
        for (auto& state : states_) {
            state.current_state = state.event_state;
        }
    }

    // Ignores states without the changed flag. A present card is tracked if nothing is tracked
    // yet. For the tracked reader, a different event count or ATR means another card, so removal
    // and presence are both sent. Empty on the tracked reader means removal.
    void walk(const PcscReaderState& state) {
        if ((state.event_state & pcsc::kStateChanged) == 0) {
            return;
        }
        if ((state.event_state & pcsc::kStatePresent) != 0) {
            if (!tracked_) {
                send(ReaderEvent::card_present(state.name));
                tracked_ = Tracked{state.name, event_count(state.event_state), atr_of(state)};
            } else if (tracked_->reader == state.name) {
                const auto count = event_count(state.event_state);
                auto atr = atr_of(state);
                if (count != tracked_->event_count || atr != tracked_->atr) {
                    // Another card in place of the tracked one.
                    send(ReaderEvent::card_removed());
                    send(ReaderEvent::card_present(state.name));
                    tracked_->event_count = count;
                    tracked_->atr = std::move(atr);
                }
            }
        } else if ((state.event_state & pcsc::kStateEmpty) != 0 && tracked_ &&
                   tracked_->reader == state.name) {
            send(ReaderEvent::card_removed());
            tracked_.reset();
        }
    }

    // Removal is sent before NoReaders, so listeners see the card go first. The cleared list makes
    // the next listing rebuild the states.
    void no_readers_path() {
        if (tracked_) {
            send(ReaderEvent::card_removed());
        }
        send(ReaderEvent::no_readers());
        api_.sleep(kNoReadersPause);
        names_.clear();
        states_.clear();
        tracked_.reset();
    }

    void error_path(PcscResult r) {
        report_service_error(r);
        // A context from before a service failure may never work again: the next pass makes a
        // new one.
        if (context_) {
            api_.release_context(*context_);
            context_.reset();
        }
    }

    // Sends removal before the error and pauses 3 s. Tracking then restarts from scratch, so a
    // card still present is announced again once the service answers.
    void report_service_error(PcscResult r) {
        if (tracked_) {
            send(ReaderEvent::card_removed());
        }
        send(ReaderEvent::error(PcscError::service(describe_pcsc_result(r)).display()));
        api_.sleep(kErrorPause);
        tracked_.reset();
    }

    // The first context. Windows starts its smart-card service only once a reader is plugged
    // in, so a station started before that keeps trying, one error pause apart.
    bool start() {
        PcscContext context = 0;
        const PcscResult r = api_.establish_context(pcsc::kScopeUser, context);
        if (r != pcsc::kSuccess) {
            send(ReaderEvent::error(fmt::format("PC/SC context: {}", describe_pcsc_result(r))));
            api_.sleep(kErrorPause);
            return false;
        }
        context_ = context;
        started_ = true;
        return true;
    }

    // While the service stays down this fails like the listing did, with the same text.
    bool reestablish_context() {
        PcscContext context = 0;
        const PcscResult r = api_.establish_context(pcsc::kScopeUser, context);
        if (r != pcsc::kSuccess) {
            report_service_error(r);
            return false;
        }
        context_ = context;
        return true;
    }

    // A failed send is ignored, so the monitor keeps running even if nothing is receiving.
    void send(ReaderEvent event) { static_cast<void>(events_.send(std::move(event))); }

    Sender<ReaderEvent> events_;
    // A reference only: monitor_readers holds the owning shared_ptr for as long as run executes.
    PcscApi& api_;
    // Empty between a service failure and the next successful reestablish_context.
    std::optional<PcscContext> context_;
    // Once true, context failures are reported through report_service_error rather than start's
    // own "PC/SC context" text.
    bool started_ = false;
    std::vector<std::string> names_;
    std::vector<PcscReaderState> states_;
    std::optional<Tracked> tracked_;
};

}  // namespace

// Codes in either range index their table by offset. For example, 0x80100002 gives entry 1, "The
// action was cancelled by an SCardCancel request". Every other code gets the entry for
// pcsc::kUnknownError.
std::string describe_pcsc_result(PcscResult code) {
    if (code >= 0x80100001 && code <= 0x80100031) {
        return std::string(kErrorDescriptions.at(code - 0x80100001));
    }
    if (code >= 0x80100065 && code <= 0x80100072) {
        return std::string(kWarningDescriptions.at(code - 0x80100065));
    }
    return std::string(kErrorDescriptions.at(pcsc::kUnknownError - 0x80100001));
}

std::string TransportError::display() const {
    return fmt::format(kTransportErrorTexts.at(static_cast<std::size_t>(kind_)), text_);
}

std::string PcscError::display() const {
    // "no PC/SC readers found" has no place for the detail and ignores it.
    return fmt::format(kPcscErrorTexts.at(static_cast<std::size_t>(kind_)), text_);
}

// CardPresent and Error carry text, shown as for example "Error(...)"; the other kinds show their
// bare name.
std::string ReaderEvent::display() const {
    const auto name = kReaderEventNames.at(static_cast<std::size_t>(kind_));
    if (kind_ == Kind::CardPresent || kind_ == Kind::Error) {
        return fmt::format("{}({})", name, text_);
    }
    return std::string(name);
}

std::expected<PcscTransport, PcscError> PcscTransport::connect(std::string_view reader,
                                                               std::shared_ptr<PcscApi> api) {
    PcscContext context = 0;
    const PcscResult established = api->establish_context(pcsc::kScopeUser, context);
    if (established != pcsc::kSuccess) {
        return std::unexpected(
            PcscError::service(fmt::format("establish context: {}", hex_code(established))));
    }
    // The name is passed as a C string, which would end at the first NUL, so such a name is
    // refused before any connect.
    if (reader.find('\0') != std::string_view::npos) {
        api->release_context(context);
        return std::unexpected(PcscError::service("invalid reader name"));
    }
    const std::string name(reader);

    PcscCard card = 0;
    std::uint32_t active = 0;
    PcscResult r = pcsc::kSuccess;
    // Only a sharing violation is retried; any other result ends the loop at once.
    for (int attempt = 0; attempt < kConnectTries; ++attempt) {
        r = api->connect(context, name.c_str(), pcsc::kShareShared,
                         pcsc::kProtocolT0 | pcsc::kProtocolT1, card, active);
        if (r != pcsc::kSharingViolation) {
            break;
        }
        api->sleep(kConnectPause);
    }
    // Every failure after the context exists releases it, so connect leaks nothing.
    if (r != pcsc::kSuccess) {
        api->release_context(context);
        return std::unexpected(PcscError::service(fmt::format("connect: {}", hex_code(r))));
    }
    return PcscTransport(std::move(api), context, card, map_protocol(active),
                         bytes::SecureBytes(pcsc::kReceiveLength));
}

// The moved-from object keeps zero handles and an empty api_, so its close does nothing.
PcscTransport::PcscTransport(PcscTransport&& other) noexcept
    : api_(std::move(other.api_)),
      context_(std::exchange(other.context_, 0)),
      card_(std::exchange(other.card_, 0)),
      protocol_(other.protocol_),
      receive_(std::move(other.receive_)) {}

PcscTransport& PcscTransport::operator=(PcscTransport&& other) noexcept {
    if (this != &other) {
        // Releases this object's own card and context before taking over the other's.
        close();
        api_ = std::move(other.api_);
        context_ = std::exchange(other.context_, 0);
        card_ = std::exchange(other.card_, 0);
        protocol_ = other.protocol_;
        receive_ = std::move(other.receive_);
    }
    return *this;
}

PcscTransport::~PcscTransport() {
    close();
}

// An empty api_ marks a closed or moved-from transport. Resetting it makes a second close a no-op.
void PcscTransport::close() {
    if (!api_) {
        return;
    }
    api_->disconnect(card_, pcsc::kLeaveCard);
    api_->release_context(context_);
    api_.reset();
}

std::expected<void, TransportError> PcscTransport::cold_reset() {
    std::uint32_t active = 0;
    const PcscResult r = api_->reconnect(
        card_, pcsc::kShareShared, pcsc::kProtocolT0 | pcsc::kProtocolT1, pcsc::kResetCard, active);
    if (r != pcsc::kSuccess) {
        return std::unexpected(
            TransportError::io(fmt::format("SCardReconnect(RESET) failed: {}", hex_code(r))));
    }
    // The reset can change the protocol, and pci_for reads protocol_ on the next transmit.
    protocol_ = map_protocol(active);
    return {};
}

std::expected<ResponseApdu, TransportError> PcscTransport::transmit(
    const CommandApdu& command) const {
    auto encoded = command.encode();
    if (!encoded) {
        // An APDU that cannot be encoded is reported as an I/O error with the ApduError text.
        return std::unexpected(TransportError::io(encoded.error().display()));
    }
    // Payload commands carry key material: the encoded copy does not outlive the exchange.
    auto result = transmit_raw(*encoded);
    bytes::secure_wipe(encoded->data(), encoded->size());
    return result;
}

std::expected<ResponseApdu, TransportError> PcscTransport::transmit_raw(
    bytes::ByteView command) const {
    // Up to three tries. A failed call and a reply under two bytes are both retried, and only the
    // last failure's text is returned. For example, 5 received bytes give 3 data bytes plus sw1
    // and sw2 from the last two.
    const PcscPci pci = pci_for(protocol_);
    const std::span<std::uint8_t> buffer(receive_.data(), receive_.size());
    std::string failure;
    for (int attempt = 1; attempt <= kTransmitTries; ++attempt) {
        // Reset each try, because the previous call overwrote it with the received count.
        auto received = static_cast<std::uint32_t>(buffer.size());
        const PcscResult r = api_->transmit(card_, pci, command, buffer, received);
        // Responses can carry secrets too; only the copy handed to the caller survives. A failed
        // call says nothing about what it wrote, so all of the buffer goes then.
        const WipeOnExit wipe{buffer, r == pcsc::kSuccess
                                          ? std::min<std::size_t>(received, buffer.size())
                                          : buffer.size()};
        const std::size_t length = wipe.length;
        if (r != pcsc::kSuccess) {
            failure = fmt::format("SCardTransmit failed: {}", hex_code(r));
        } else if (length < 2) {
            failure = ApduError::invalid_response("response shorter than 2 bytes").display();
        } else {
            // The data is copied out before WipeOnExit runs at the end of this iteration, so the
            // returned copy survives the wipe.
            ResponseApdu response;
            response.data.assign(buffer.begin(),
                                 buffer.begin() + static_cast<std::ptrdiff_t>(length - 2));
            response.sw = StatusWord::from_bytes(buffer[length - 2], buffer[length - 1]);
            return response;
        }
        if (attempt < kTransmitTries) {
            api_->sleep(kTransmitPause);
        }
    }
    return std::unexpected(TransportError::io(std::move(failure)));
}

std::expected<bytes::Bytes, TransportError> PcscTransport::read_uid() const {
    // A non-success status word becomes a Rejected error showing both bytes, for example "UID read
    // failed: 6D00".
    auto response = transmit(CommandApdu(0xFF, 0xCA, 0x00, 0x00).with_le(0));
    if (!response) {
        return std::unexpected(std::move(response.error()));
    }
    if (!response->sw.is_success()) {
        const auto [sw1, sw2] = response->sw.to_bytes();
        return std::unexpected(
            TransportError::rejected(fmt::format("UID read failed: {:02X}{:02X}", sw1, sw2)));
    }
    return std::move(response->data);
}

std::expected<std::string, std::string> PcscTransport::atr() const {
    std::uint32_t length = 0;
    // Size query with no buffer; an insufficient-buffer result still reports the length.
    PcscResult r = api_->get_attrib(card_, pcsc::kAttrAtrString, {}, length);
    if (r != pcsc::kSuccess && r != pcsc::kInsufficientBuffer) {
        return std::unexpected(std::string("get attr len failed"));
    }
    if (length == 0) {
        return std::string();
    }
    // The service announces the length; no ATR is longer than 33 bytes, so neither is the buffer.
    if (length > kMaxAtrLength) {
        return std::unexpected(fmt::format("get attr len failed: {} bytes announced, at most {}",
                                           length, kMaxAtrLength));
    }
    // A fixed stack buffer of 33 bytes, of which only the announced length is offered to the
    // service.
    std::array<std::uint8_t, kMaxAtrLength> storage{};
    const std::span<std::uint8_t> buffer(storage.data(), length);
    std::uint32_t returned = length;
    r = api_->get_attrib(card_, pcsc::kAttrAtrString, buffer, returned);
    if (r != pcsc::kSuccess) {
        return std::unexpected(std::string("get attr failed"));
    }
    const std::size_t used = std::min<std::size_t>(returned, buffer.size());
    // Returned as hex text of the bytes the service reported, clamped to the buffer.
    return bytes::to_hex(bytes::ByteView(buffer.data(), used));
}

void monitor_readers(Sender<ReaderEvent> events, StopFlag stop, std::shared_ptr<PcscApi> api) {
    // The api shared_ptr lives in this frame until run returns, which keeps the Monitor's
    // reference valid.
    Monitor monitor(std::move(events), *api);
    monitor.run(*stop);
}

// Stops and joins any thread this handle already owns before taking over the other's.
MonitorHandle& MonitorHandle::operator=(MonitorHandle&& other) noexcept {
    if (this != &other) {
        stop_and_join();
        stop_ = std::move(other.stop_);
        join_ = std::exchange(other.join_, std::nullopt);
    }
    return *this;
}

// Sets the flag before joining, so the join waits at most for the current monitor pass. join_ is
// emptied first, so a second call does nothing. A system_error from join is swallowed to keep
// noexcept.
void MonitorHandle::stop_and_join() noexcept {
    if (stop_) {
        stop_->store(true, std::memory_order_relaxed);
    }
    if (join_) {
        auto thread = std::move(*join_);
        join_.reset();
        if (thread.joinable()) {
            try {
                thread.join();
            } catch (const std::system_error&) {
                // the thread's outcome is discarded
            }
        }
    }
}

MonitorHandle start_monitor(Sender<ReaderEvent> events, std::shared_ptr<PcscApi> api) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    try {
        // The lambda holds its own copies, so events is still usable below if the thread cannot
        // start.
        std::thread thread([events, stop, api]() mutable {
            platform::name_current_thread("nfc-monitor");
            // An exception escaping a std::thread function would call std::terminate; catching
            // everything here ends only the monitor.
            try {
                monitor_readers(std::move(events), std::move(stop), std::move(api));
            } catch (...) {
                // ends the thread quietly; the handle discards the outcome
            }
        });
        return MonitorHandle(std::move(stop), std::move(thread));
    } catch (const std::system_error& e) {
        static_cast<void>(
            events.send(ReaderEvent::error(fmt::format("nfc-monitor: {}", e.what()))));
        return MonitorHandle();
    }
}

}  // namespace pn::transport
