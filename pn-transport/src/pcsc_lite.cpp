// The PC/SC seam on pcsc-lite, and on WinSCard on Windows (the same calls). pcsc-lite's result
// codes are LONG (64 bits here) and its RAW protocol number differs from WinSCard's; both are
// translated here and nowhere else.
#ifdef _WIN32
#include <windows.h>
#include <winscard.h>
#else
#include <PCSC/reader.h>
#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>
#endif

#include <algorithm>
#include <thread>
#include <vector>

#include "pn/transport/pcsc_api.hpp"

namespace pn::transport {
namespace {

// The library's constants must equal the seam's own, so these pass through untranslated. RAW is
// left out and goes through protocol_from_lite and protocol_to_lite instead.
static_assert(SCARD_SCOPE_USER == pcsc::kScopeUser);
static_assert(SCARD_SHARE_SHARED == pcsc::kShareShared);
static_assert(SCARD_PROTOCOL_T0 == pcsc::kProtocolT0);
static_assert(SCARD_PROTOCOL_T1 == pcsc::kProtocolT1);
static_assert(SCARD_LEAVE_CARD == pcsc::kLeaveCard);
static_assert(SCARD_RESET_CARD == pcsc::kResetCard);
static_assert(SCARD_ATTR_ATR_STRING == pcsc::kAttrAtrString);
static_assert(SCARD_STATE_CHANGED == pcsc::kStateChanged);
static_assert(SCARD_STATE_EMPTY == pcsc::kStateEmpty);
static_assert(SCARD_STATE_PRESENT == pcsc::kStatePresent);
static_assert(SCARD_STATE_INUSE == pcsc::kStateInUse);

// The one place pcsc-lite's result codes become ours.
PcscResult result(LONG code) {
    return static_cast<PcscResult>(code);
}

// Clears the library's RAW bit and sets the seam's in its place. T0 and T1 bits pass unchanged, so
// a T1-only answer comes back as kProtocolT1.
std::uint32_t protocol_from_lite(DWORD protocol) {
    std::uint32_t out = static_cast<std::uint32_t>(protocol) & ~std::uint32_t{SCARD_PROTOCOL_RAW};
    if ((protocol & SCARD_PROTOCOL_RAW) != 0) {
        out |= pcsc::kProtocolRaw;
    }
    return out;
}

// The inverse of protocol_from_lite, applied to protocols passed into the library.
DWORD protocol_to_lite(std::uint32_t protocol) {
    DWORD out = protocol & ~pcsc::kProtocolRaw;
    if ((protocol & pcsc::kProtocolRaw) != 0) {
        out |= SCARD_PROTOCOL_RAW;
    }
    return out;
}

// Handles cross the seam as plain integers and are cast back only here.
SCARDCONTEXT lite_context(PcscContext context) {
    return static_cast<SCARDCONTEXT>(context);
}
SCARDHANDLE lite_card(PcscCard card) {
    return static_cast<SCARDHANDLE>(card);
}

class PcscLiteApi final : public PcscApi {
  public:
    // The handle is written back even on failure; callers check the result before using it.
    PcscResult establish_context(std::uint32_t scope, PcscContext& context) override {
        SCARDCONTEXT handle = 0;
        const auto r = result(::SCardEstablishContext(scope, nullptr, nullptr, &handle));
        context = static_cast<PcscContext>(handle);
        return r;
    }

    PcscResult release_context(PcscContext context) override {
        return result(::SCardReleaseContext(lite_context(context)));
    }

    PcscResult list_readers(PcscContext context, std::span<char> buffer,
                            std::uint32_t& length) override {
        // An empty span becomes a null buffer, which makes this a size query. length then receives
        // the size the library reports.
        DWORD size = buffer.empty() ? 0 : static_cast<DWORD>(buffer.size());
        const auto r = result(::SCardListReaders(lite_context(context), nullptr,
                                                 buffer.empty() ? nullptr : buffer.data(), &size));
        length = static_cast<std::uint32_t>(size);
        return r;
    }

    // Builds the library's array on every call. szReader points into states[i].name, so the names
    // must stay unchanged until the call returns.
    PcscResult get_status_change(PcscContext context, std::uint32_t timeout_ms,
                                 std::span<PcscReaderState> states) override {
        std::vector<SCARD_READERSTATE> lite(states.size());
        for (std::size_t i = 0; i < states.size(); ++i) {
            lite[i].szReader = states[i].name.c_str();
            lite[i].pvUserData = nullptr;
            lite[i].dwCurrentState = states[i].current_state;
            lite[i].dwEventState = states[i].event_state;
            // The ATR sent in is clamped to both the state's length and the library's array.
            lite[i].cbAtr = std::min<DWORD>(states[i].atr_length, sizeof(lite[i].rgbAtr));
            std::copy_n(states[i].atr.begin(), lite[i].cbAtr, lite[i].rgbAtr);
        }
        const auto r = result(::SCardGetStatusChange(lite_context(context), timeout_ms, lite.data(),
                                                     static_cast<DWORD>(lite.size())));
        // Only event_state and the ATR are copied back; current_state is left for the caller to
        // advance, as Monitor::pass does.
        for (std::size_t i = 0; i < states.size(); ++i) {
            states[i].event_state = static_cast<std::uint32_t>(lite[i].dwEventState);
            const auto atr_length = std::min<std::size_t>(
                {lite[i].cbAtr, sizeof(lite[i].rgbAtr), states[i].atr.size()});
            states[i].atr_length = static_cast<std::uint32_t>(atr_length);
            // Zero-fills the state's ATR, so bytes from an earlier, longer ATR do not linger past
            // the new length.
            states[i].atr.fill(0);
            std::copy_n(lite[i].rgbAtr, atr_length, states[i].atr.begin());
        }
        return r;
    }

    PcscResult connect(PcscContext context, const char* reader, std::uint32_t share_mode,
                       std::uint32_t preferred_protocols, PcscCard& card,
                       std::uint32_t& active_protocol) override {
        SCARDHANDLE handle = 0;
        DWORD active = 0;
        const auto r =
            result(::SCardConnect(lite_context(context), reader, share_mode,
                                  protocol_to_lite(preferred_protocols), &handle, &active));
        card = static_cast<PcscCard>(handle);
        active_protocol = protocol_from_lite(active);
        return r;
    }

    PcscResult reconnect(PcscCard card, std::uint32_t share_mode, std::uint32_t preferred_protocols,
                         std::uint32_t initialization, std::uint32_t& active_protocol) override {
        DWORD active = 0;
        const auto r = result(::SCardReconnect(lite_card(card), share_mode,
                                               protocol_to_lite(preferred_protocols),
                                               initialization, &active));
        active_protocol = protocol_from_lite(active);
        return r;
    }

    PcscResult disconnect(PcscCard card, std::uint32_t disposition) override {
        return result(::SCardDisconnect(lite_card(card), disposition));
    }

    PcscResult transmit(PcscCard card, PcscPci pci, bytes::ByteView send,
                        std::span<std::uint8_t> receive, std::uint32_t& received) override {
        // Raw PCI unless the transport asked for T0 or T1, matching pci_for's default.
        const SCARD_IO_REQUEST* block = &g_rgSCardRawPci;
        if (pci == PcscPci::T0) {
            block = &g_rgSCardT0Pci;
        } else if (pci == PcscPci::T1) {
            block = &g_rgSCardT1Pci;
        }
        // The library is never told of more room than the span holds, even if received claims
        // more.
        DWORD length = std::min<DWORD>(received, static_cast<DWORD>(receive.size()));
        const auto r = result(::SCardTransmit(lite_card(card), block, send.data(),
                                              static_cast<DWORD>(send.size()), nullptr,
                                              receive.data(), &length));
        received = static_cast<std::uint32_t>(length);
        return r;
    }

    PcscResult get_attrib(PcscCard card, std::uint32_t attribute, std::span<std::uint8_t> buffer,
                          std::uint32_t& length) override {
        // Same two-call pattern as list_readers: an empty span asks only for the length.
        DWORD size = buffer.empty() ? 0 : static_cast<DWORD>(buffer.size());
        const auto r = result(::SCardGetAttrib(lite_card(card), attribute,
                                               buffer.empty() ? nullptr : buffer.data(), &size));
        length = static_cast<std::uint32_t>(size);
        return r;
    }

    // Monitor and PcscTransport do all their waiting through this call.
    void sleep(std::chrono::milliseconds duration) override {
        std::this_thread::sleep_for(duration);
    }
};

}  // namespace

std::shared_ptr<PcscApi> system_pcsc_api() {
    // One instance per process, created on the first call; function-local static initialisation is
    // thread-safe.
    static const std::shared_ptr<PcscApi> api = std::make_shared<PcscLiteApi>();
    return api;
}

}  // namespace pn::transport
