// The SLEEP_MODE_CONFIG step: read the configuration word, set the power-saving bit (0x0002)
// when it is clear, write it back and verify.
#pragma once

#include <cstdint>
#include <expected>

#include "pn/bytes/secure.hpp"
#include "pn/provision/audit.hpp"
#include "pn/provision/errors.hpp"
#include "pn/scp03/channel.hpp"
#include "pn/transport/apdu.hpp"
#include "pn/transport/pcsc.hpp"

namespace pn::provision {

inline constexpr std::uint16_t kPowerSavingBit = 0x0002;

// 80 CA 00 FE, data DF 2B 02 10 C8, Le 00.
transport::CommandApdu get_config_command();
// 80 E2 88 00, data DF 2B 05 10 C8 02 hi lo.
transport::CommandApdu set_config_command(std::uint16_t word);

// The word from the 7-byte answer FE 05 DF 2B 02 hi lo, or ApduError InvalidResponse.
std::expected<std::uint16_t, transport::ApduError> parse_config_response(bytes::ByteView data);

// Errors: Transport; CardRejected (SLEEP_MODE_CONFIG); SleepModeConfig "malformed GET CONFIG
// response: ..."; the wrapped forms also Scp03 when wrapping fails.
std::expected<std::uint16_t, ProvisionError> get_config_plain(
    const transport::PcscTransport& transport, ApduTrace& trace);
std::expected<std::uint16_t, ProvisionError> get_config_wrapped(
    const transport::PcscTransport& transport, scp03::Scp03Channel& channel, ApduTrace& trace);
std::expected<void, ProvisionError> set_config_plain(const transport::PcscTransport& transport,
                                                     std::uint16_t word, ApduTrace& trace);
std::expected<void, ProvisionError> set_config_wrapped(const transport::PcscTransport& transport,
                                                       scp03::Scp03Channel& channel,
                                                       std::uint16_t word, ApduTrace& trace);

// The step on an established channel: plain first; once the plain read is rejected, every
// exchange of the step goes wrapped.
std::expected<SleepModeReport, ProvisionError> sleep_mode(const transport::PcscTransport& transport,
                                                          scp03::Scp03Channel& channel,
                                                          ApduTrace& trace);

// The static-key form: SELECT the issuer security domain, a level-0 session with the static
// keys (dropped at once), then plain exchanges only.
std::expected<SleepModeReport, ProvisionError> sleep_mode_static(
    const transport::PcscTransport& transport, ApduTrace& trace, std::uint8_t key_version,
    const bytes::Key16& enc, const bytes::Key16& mac);

}  // namespace pn::provision
