// The log panel at the bottom of the window: the "Log" toolbar with "Copy" and "Clear", then the
// captured lines in a scroll area that follows new lines.
#pragma once

#include <span>

#include "pn/station/draw.hpp"
#include "pn/station/log_capture.hpp"

namespace pn::station {

inline constexpr float kLogScrollMaxHeight = 220;

// The colour of a line by its level name.
Rgb log_level_colour(std::string_view level);

// The panel body; the buffer is locked only to copy the lines, never while drawing.
void show_log_panel(Ui& ui, LogBuffer& buffer);
// "Log" in bold, "Copy" (every line, newline-terminated, to the clipboard), "Clear".
void log_toolbar(Ui& ui, LogBuffer& buffer);
// One monospace line per entry, "[time] level message", in its level's colour.
void log_lines_view(Ui& ui, std::span<const LogLine> lines);

}  // namespace pn::station
