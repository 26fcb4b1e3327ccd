/*
 * Draws the station's VOPA panel: config path and passphrase rows, then a scrolling view of the
 * connection state, each provisioning step coloured by its status, and the last provisioning
 * outcome with the fob's data and audit JSON. show_vopa_panel copies the StationApp state into
 * VopaPanelInputs, so show_vopa_panel_content draws from those values alone. Besides Browse and
 * the Copy buttons, the only action taken here is try_connect, started from a passphrase edit.
 */
#include "pn/station/panels.hpp"

#include <fmt/format.h>

#include "pn/station/connect_action.hpp"

namespace pn::station {
namespace {

// Space, in points, that pushes a non-heading step in under its heading.
constexpr float kStepIndent = 16;

TextStyle style(Rgb colour, Font font, bool wrap = false) {
    return TextStyle{colour, font, wrap};
}

// Fixed 400 x 18 points, the field filling that space.
bool sized_text_edit(Ui& ui, TextFieldSpec spec, FieldBuffer& buffer) {
    // Whatever size the caller set is overwritten, so both fields line up.
    spec.width = 400;
    spec.height = 18;
    return ui.text_field(spec, buffer);
}

}  // namespace

void step_row(Ui& ui, const Step& step, Rgb colour, std::string_view suffix) {
    // Headings start at the row's edge; every other step is indented by kStepIndent.
    ui.space(step.heading ? 0 : kStepIndent);
    if (step.heading) {
        ui.label(step.label, style(colour, Font::Strong));
    } else {
        ui.label(fmt::format("{}{}", step.label, suffix), style(colour, Font::Body13));
    }
}

// Wrapped within the panel: the failure text is the cause the operator needs to read whole.
void failed_step_row(Ui& ui, const Step& step) {
    ui.space(step.heading ? 0 : kStepIndent);
    if (step.heading) {
        ui.label(step.label, style(colours::kFailed, Font::Strong, true));
    } else {
        // Unlike step_row, this uses Body rather than Body13, with wrapping on, and adds the
        // status message after "FAILED:".
        ui.label(fmt::format("{} ... FAILED: {}", step.label, step.status.message()),
                 style(colours::kFailed, Font::Body, true));
    }
}

void show_fob_grid(Ui& ui, const ProvisionReport& report) {
    auto row = [&](std::string_view name, std::string_view value) {
        ui.label(name);
        ui.label(value, TextStyle{std::nullopt, Font::Mono});
        ui.end_row();
    };
    // The UID row is always shown; the other rows only when they have a value.
    row("UID:", report.uid);
    if (!report.desn.empty()) {
        row("DESN:", report.desn);
    }
    if (!report.spid.empty()) {
        row("SPID:", report.spid);
    }
    if (report.power_saving) {
        row("Power saving:", *report.power_saving);
    }
}

void show_audit_section(Ui& ui, const ProvisionReport& report) {
    if (ui.button("Copy")) {
        ui.copy_text(report.audit_json);
    }
    ui.scroll_area(ScrollAreaSpec{"audit_json_scroll", kAuditScrollMaxHeight, false}, [&] {
        ui.label(report.audit_json, TextStyle{std::nullopt, Font::Mono11});
    });
}

void show_vopa_panel_content(Ui& ui, const VopaPanelInputs& in) {
    // The hint shows only while there is neither a connection nor an error.
    if (!in.connected && !in.error) {
        ui.label("Enter config path and key passphrase to connect.");
    }
    if (in.error) {
        ui.colored_label(colours::kError, *in.error);
    }
    if (!in.status.empty()) {
        ui.label(in.status);
    }
    ui.space(4);

    for (const auto& step : snapshot_steps(in.steps)) {
        ui.row([&] {
            switch (step.status.kind()) {
                case StepStatus::Kind::Failed:
                    failed_step_row(ui, step);
                    break;
                case StepStatus::Kind::Pending:
                    step_row(ui, step, colours::kPending, "");
                    break;
                case StepStatus::Kind::InProgress:
                    step_row(ui, step, colours::kInProgress, " ... IN PROGRESS");
                    break;
                case StepStatus::Kind::Done:
                    step_row(ui, step, colours::kDone, " ... DONE");
                    break;
            }
        });
    }

    if (in.last_outcome) {
        const auto& report = *in.last_outcome;
        ui.space(4);
        if (report.success) {
            ui.colored_label(colours::kOutcomeOk,
                             fmt::format("Provisioning OK -- {} APDUs", report.apdu_count));
        } else {
            // Without an error text the reason reads "?", as in "Provisioning FAILED at <stage>:
            // ?".
            ui.colored_label(colours::kOutcomeFailed,
                             fmt::format("Provisioning FAILED at {}: {}", report.stage,
                                         report.error.value_or("?")));
        }
        // A report with only a UID opens no grid, even though show_fob_grid would draw its UID
        // row.
        if (!report.desn.empty() || !report.spid.empty() || report.power_saving) {
            ui.grid(GridSpec{"fob_data_grid", 2, 10, 4}, [&] { show_fob_grid(ui, report); });
        }
        ui.collapsing(kAuditHeading, [&] { show_audit_section(ui, report); });
    }

    // Shown only once connected, with no seed UUID and no outcome yet.
    if (in.connected && in.seed_uuid.empty() && !in.last_outcome) {
        ui.space(8);
        ui.label("Waiting for key fob...");
    }
}

void config_path_row(Ui& ui, StationApp& app) {
    ui.label("Config:");
    sized_text_edit(ui, TextFieldSpec{kConfigFieldId, "path to vopa-config.toml", false},
                    app.config_path);
    if (ui.button("Browse...")) {
        // With no pick_file set, Browse does nothing. A nullopt from the picker leaves the path as
        // it was.
        if (auto path = app.pick_file ? app.pick_file() : std::nullopt) {
            app.config_path.assign(*path);
        }
    }
}

bool passphrase_row(Ui& ui, FieldBuffer& passphrase) {
    ui.label("Key passphrase:");
    return sized_text_edit(
        ui, TextFieldSpec{kPassphraseFieldId, "enter passphrase to connect", true}, passphrase);
}

void show_vopa_panel(Ui& ui, StationApp& app) {
    ui.row([&] { config_path_row(ui, app); });
    ui.space(2);
    bool changed = false;
    ui.row([&] { changed = passphrase_row(ui, app.passphrase); });
    // A connect is tried only on a frame where the passphrase changed, it is non-empty, the path
    // is not blank after trimming and no connection stands. Each such edit tries again until one
    // succeeds.
    if (changed && !app.passphrase.empty() && !trim_text(app.config_path.view()).empty() &&
        !app.connection) {
        try_connect(app);
    }
    ui.space(4);
    ui.separator(6);
    ui.space(4);
    // The scroll area takes all the height left below the separator.
    ui.scroll_area(ScrollAreaSpec{"vopa_panel_scroll", ui.available_height(), false}, [&] {
        show_vopa_panel_content(
            ui, VopaPanelInputs{app.connection.has_value(), app.seed_uuid, app.status, app.error,
                                app.last_outcome, *app.steps});
    });
}

}  // namespace pn::station
