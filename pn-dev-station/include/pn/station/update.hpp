// The per-frame update: drains the workers' messages into the state, asks for the next frame and
// lays out the two panels (log at the bottom, connection and provisioning in the centre).
#pragma once

#include <chrono>
#include <string_view>

#include "pn/station/app_state.hpp"
#include "pn/station/draw.hpp"
#include "pn/station/fob_job.hpp"

namespace pn::station {

inline constexpr std::chrono::milliseconds kTimedRepaint{100};
inline constexpr std::string_view kMonitorStoppedText = "NFC monitor stopped";
inline constexpr std::string_view kLogPanelId = "log_panel";

// The effect of one message on the state. A fob detected also drops the last outcome, so that no
// earlier fob's outcome or audit record shows above the new fob's steps; the status line stays
// until the next result or connect action.
void apply_message(StationApp& app, UiMessage message);

// One frame. Every pending message is applied in order, each with an immediate repaint. Once
// every sender of the UI channel is gone the reader state becomes Error "NFC monitor stopped",
// with one immediate repaint when it changes to that (not on every frame). Then a repaint in
// 100 ms, the bottom panel with the log and the central panel.
void update(StationApp& app, Frame& frame);

}  // namespace pn::station
