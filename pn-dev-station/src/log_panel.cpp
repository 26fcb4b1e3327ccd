/*
 * Draws the log panel: a toolbar with Copy and Clear above a scroll area of the buffered lines,
 * each line coloured by its level.
 */
#include "pn/station/log_panel.hpp"

#include <fmt/format.h>

namespace pn::station {

Rgb log_level_colour(std::string_view level) {
    if (level == "WARN") {
        return {255, 180, 80};
    }
    if (level == "INFO") {
        return {180, 180, 180};
    }
    if (level == "ERROR") {
        return {255, 100, 100};
    }
    // Any level other than WARN, INFO and ERROR gets this dim grey.
    return {140, 140, 140};
}

void show_log_panel(Ui& ui, LogBuffer& buffer) {
    ui.space(4);
    ui.separator(6);
    ui.row([&] { log_toolbar(ui, buffer); });
    // The copy is taken after the toolbar has run, so a Clear pressed this frame already shows as
    // an empty list, and the view draws without holding the buffer's lock.
    const auto lines = buffer.lines();
    ui.scroll_area(ScrollAreaSpec{"log_scroll", kLogScrollMaxHeight, true},
                   [&] { log_lines_view(ui, lines); });
}

void log_toolbar(Ui& ui, LogBuffer& buffer) {
    ui.label("Log", TextStyle{std::nullopt, Font::Strong});
    if (ui.button("Copy")) {
        ui.copy_text(buffer.copy_text());
    }
    if (ui.button("Clear")) {
        buffer.clear();
    }
}

void log_lines_view(Ui& ui, std::span<const LogLine> lines) {
    for (const auto& line : lines) {
        ui.label(fmt::format("[{}] {} {}", line.time, line.level, line.message),
                 TextStyle{log_level_colour(line.level), Font::Mono10});
    }
}

}  // namespace pn::station
