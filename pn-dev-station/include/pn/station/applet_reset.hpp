// Re-install of the device applet after a failed card stage: delete the instance (when one
// answers to SELECT) and install a fresh, selectable one from the package on the chip, over a
// plain SCP03 session with the issuer domain's development keys (profile C7E3).
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pn/station/card_ops.hpp"
#include "pn/station/dev_profile_config.hpp"
#include "pn/transport/apdu.hpp"
#include "pn/transport/pcsc_api.hpp"

namespace pn::station {

// DEBUG under pn_dev_station::applet_reset: "[label] TX: <hex>" (nothing when the command does
// not encode). Formats only when that level is enabled.
void log_reset_command(std::string_view label, const transport::CommandApdu& command);
// DEBUG under pn_dev_station::applet_reset: "[label] RX: <hex> SW=XXXX".
void log_reset_response(std::string_view label, const transport::ResponseApdu& response);

// Where the procedure takes the static keys from: reinstall_profile_keys in the station.
using ReinstallKeySource = std::function<std::expected<DevProfileKeys, std::string>()>;

// What a job's re-install checks once connected, before anything reaches the card: the fob it
// lifted may be gone and another lie on the reader.
struct ReinstallChecks {
    std::function<bool()> superseded;  // true once a newer fob was detected
    const OwnFob* own_fob = nullptr;   // the job's own fob; null: not checked
};

// Opens its own connection to `reader` and re-installs the applet. Fails with
// "C7E3 profile not found in dev_profiles.toml" (before connecting), the last connect error's
// text, "superseded by a newer fob" or the "fob changed: ..." text (connected, nothing sent but
// the UID read), or the display of the ApduFlowError of the failed command. A run that fails
// after the DELETE leaves the card without an instance.
std::expected<void, std::string> reinstall_applet(
    std::string_view reader, std::shared_ptr<transport::PcscApi> api = transport::system_pcsc_api(),
    const ReinstallChecks& checks = {});
std::expected<void, std::string> reinstall_applet(std::string_view reader,
                                                  const ReinstallKeySource& keys,
                                                  std::shared_ptr<transport::PcscApi> api,
                                                  const ReinstallChecks& checks = {});

}  // namespace pn::station
