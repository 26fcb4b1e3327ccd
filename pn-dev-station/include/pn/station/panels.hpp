// The central panel: the configuration and passphrase rows, and below them the provisioning
// view with the hint or error, the status, the live steps, the last outcome with the fob's data
// and its audit record, and the waiting message. Drawing only reads the state; the rows report
// the operator's edits, which may run the connect action.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pn/station/app_state.hpp"
#include "pn/station/draw.hpp"
#include "pn/station/factory_transition.hpp"
#include "pn/station/steps.hpp"

namespace pn::station {

namespace colours {
inline constexpr Rgb kError{255, 80, 80};
inline constexpr Rgb kPending{140, 140, 140};
inline constexpr Rgb kInProgress{100, 160, 255};
inline constexpr Rgb kDone{80, 200, 80};
inline constexpr Rgb kFailed{255, 100, 100};
inline constexpr Rgb kOutcomeOk{80, 220, 80};
inline constexpr Rgb kOutcomeFailed{255, 100, 100};
}  // namespace colours

inline constexpr std::string_view kConfigFieldId = "config_path";
inline constexpr std::string_view kPassphraseFieldId = "passphrase";
inline constexpr std::string_view kAuditHeading = "Audit record (JSON)";
inline constexpr float kAuditScrollMaxHeight = 180;

// What the provisioning view reads.
struct VopaPanelInputs {
    bool connected = false;
    std::string_view seed_uuid;
    std::string_view status;
    const std::optional<std::string>& error;
    const std::optional<ProvisionReport>& last_outcome;
    const StepList& steps;
};

void show_vopa_panel_content(Ui& ui, const VopaPanelInputs& in);
// A step that is not Failed, in its colour with its suffix.
void step_row(Ui& ui, const Step& step, Rgb colour, std::string_view suffix);
void failed_step_row(Ui& ui, const Step& step);
void show_fob_grid(Ui& ui, const ProvisionReport& report);
// "Copy" (the audit JSON exactly, to the clipboard) and the JSON in its scroll area.
void show_audit_section(Ui& ui, const ProvisionReport& report);

// The whole central panel; runs try_connect when the passphrase was edited while not connected
// and the trimmed path is not empty.
void show_vopa_panel(Ui& ui, StationApp& app);
void config_path_row(Ui& ui, StationApp& app);
// True when the passphrase was changed in this frame.
bool passphrase_row(Ui& ui, FieldBuffer& passphrase);

}  // namespace pn::station
