// The PC/SC calls the transport and the reader monitor make, behind one small interface.
//
// One implementation per platform talks to the real smart-card service (pcsc_lite.cpp here);
// tests put a scripted stand-in in its place to produce what a reader can't be made to do.
// Values crossing this interface are the PC/SC constants below, the same on every platform:
// each implementation translates its own integer widths and protocol numbers.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "pn/bytes/bytes.hpp"

namespace pn::transport {

// A PC/SC result code, 32 bits; zero is success.
using PcscResult = std::uint32_t;
using PcscContext = std::uintptr_t;
using PcscCard = std::uintptr_t;

namespace pcsc {
inline constexpr PcscResult kSuccess = 0;
inline constexpr PcscResult kInsufficientBuffer = 0x80100008;
inline constexpr PcscResult kTimeout = 0x8010000A;
inline constexpr PcscResult kSharingViolation = 0x8010000B;
inline constexpr PcscResult kUnknownError = 0x80100014;
inline constexpr PcscResult kNoService = 0x8010001D;
inline constexpr PcscResult kServiceStopped = 0x8010001E;
inline constexpr PcscResult kUnsupportedFeature = 0x80100022;
inline constexpr PcscResult kNoReadersAvailable = 0x8010002E;

inline constexpr std::uint32_t kScopeUser = 0;
inline constexpr std::uint32_t kShareShared = 2;
inline constexpr std::uint32_t kProtocolT0 = 1;
inline constexpr std::uint32_t kProtocolT1 = 2;
inline constexpr std::uint32_t kProtocolRaw = 0x10000;
inline constexpr std::uint32_t kLeaveCard = 0;
inline constexpr std::uint32_t kResetCard = 1;
inline constexpr std::uint32_t kAttrAtrString = 0x00090303;

inline constexpr std::uint32_t kStateUnaware = 0x0000;
inline constexpr std::uint32_t kStateChanged = 0x0002;
inline constexpr std::uint32_t kStateEmpty = 0x0010;
inline constexpr std::uint32_t kStatePresent = 0x0020;
inline constexpr std::uint32_t kStateInUse = 0x0100;

// The receive length every exchange offers. pcsc-lite: 4 + 3 + 65536 + 3 + 2, the largest
// extended exchange. Windows: some reader drivers keep only the low 16 bits of the length
// (65548 would become 12), and no answer of this protocol is longer than 258 bytes.
#if defined(_WIN32)
inline constexpr std::uint32_t kReceiveLength = 65535;
#else
inline constexpr std::uint32_t kReceiveLength = 65548;
#endif
}  // namespace pcsc

// Which protocol control block a transmit sends with.
enum class PcscPci : std::uint8_t { T0, T1, Raw };

// One reader's entry of a status query (SCARD_READERSTATE without the user data).
struct PcscReaderState {
    std::string name;
    std::uint32_t current_state = pcsc::kStateUnaware;
    std::uint32_t event_state = 0;
    std::uint32_t atr_length = 0;
    std::array<std::uint8_t, 36> atr{};
};

class PcscApi {
  public:
    PcscApi() = default;
    PcscApi(const PcscApi&) = delete;
    PcscApi& operator=(const PcscApi&) = delete;
    virtual ~PcscApi() = default;

    virtual PcscResult establish_context(std::uint32_t scope, PcscContext& context) = 0;
    virtual PcscResult release_context(PcscContext context) = 0;
    // An empty `buffer` asks for the needed length only.
    virtual PcscResult list_readers(PcscContext context, std::span<char> buffer,
                                    std::uint32_t& length) = 0;
    virtual PcscResult get_status_change(PcscContext context, std::uint32_t timeout_ms,
                                         std::span<PcscReaderState> states) = 0;
    virtual PcscResult connect(PcscContext context, const char* reader, std::uint32_t share_mode,
                               std::uint32_t preferred_protocols, PcscCard& card,
                               std::uint32_t& active_protocol) = 0;
    virtual PcscResult reconnect(PcscCard card, std::uint32_t share_mode,
                                 std::uint32_t preferred_protocols, std::uint32_t initialization,
                                 std::uint32_t& active_protocol) = 0;
    virtual PcscResult disconnect(PcscCard card, std::uint32_t disposition) = 0;
    // `received` holds the buffer size on entry and the response length on return.
    virtual PcscResult transmit(PcscCard card, PcscPci pci, bytes::ByteView send,
                                std::span<std::uint8_t> receive, std::uint32_t& received) = 0;
    // An empty `buffer` asks for the attribute's length only.
    virtual PcscResult get_attrib(PcscCard card, std::uint32_t attribute,
                                  std::span<std::uint8_t> buffer, std::uint32_t& length) = 0;
    // The transport's and the monitor's pauses go through here so tests need not wait.
    virtual void sleep(std::chrono::milliseconds duration) = 0;
};

// The operating system's smart-card service.
std::shared_ptr<PcscApi> system_pcsc_api();

// The description of a result code: codes outside the service's documented ranges are
// described as the unknown-error code (0x80100014).
std::string describe_pcsc_result(PcscResult code);

}  // namespace pn::transport
