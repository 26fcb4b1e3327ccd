// The window's copy of the log: every event that passes the filter is written to standard error
// by the logging core and then captured here, through the core's capture hook, as one LogLine
// in the bounded LogBuffer that the log panel shows.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pn/log/log.hpp"

namespace pn::station {

// One captured event.
struct LogLine {
    std::string time;     // UTC time of day, "HH:MM:SSZ"
    std::string level;    // "TRACE", "DEBUG", "INFO", "WARN", "ERROR"
    std::string message;  // never empty

    friend bool operator==(const LogLine&, const LogLine&) = default;
};

// The shared, bounded list of captured lines, oldest first. Thread-safe: writers are whatever
// threads log, the reader is the UI thread; the lock is held only to add, copy or clear.
class LogBuffer final {
  public:
    static constexpr std::size_t kMaxLines = 500;

    // Appends, dropping the oldest line once kMaxLines are held.
    void push(LogLine line);
    // A copy of every line, oldest first.
    std::vector<LogLine> lines() const;
    // Every line as format_log_line writes it, oldest first (empty text for an empty buffer).
    std::string copy_text() const;
    void clear();
    std::size_t size() const;

  private:
    mutable std::mutex mutex_;
    std::deque<LogLine> lines_;
};

using SharedLogBuffer = std::shared_ptr<LogBuffer>;

// Builds the text of one event from its fields. A field named "message" sets the text (a later
// one replaces it); before any text is set, the first other non-text field gives "name=value";
// other text fields are ignored.
class LogLineVisitor final {
  public:
    void record_text(std::string_view name, std::string_view value);
    // A value of any other kind, given in its debug rendering.
    void record_debug(std::string_view name, std::string_view rendered);
    // The text, if any was set.
    const std::optional<std::string>& text() const { return text_; }

  private:
    std::optional<std::string> text_;
};

// The text an event is captured with, or nothing when it has no usable (non-empty) text. Text
// fields go to `record_text`, every other field in its display text to `record_debug`; the
// event's formatted message comes last as the "message" field (an empty message counts as none).
std::optional<std::string> captured_text(const pn::log::Event& event);

// "HH:MM:SSZ" of the UTC time of day; a time before 1970 counts as 1970-01-01 00:00:00.
std::string format_utc_time_of_day(std::chrono::system_clock::time_point when);

// Appends "[time] level message\n".
void format_log_line(std::string& out, const LogLine& line);

// The capture of the logging stack: installed with pn::log::install(layer.hook()).
class UiLogLayer final {
  public:
    explicit UiLogLayer(SharedLogBuffer buffer) : buffer_(std::move(buffer)) {}

    // Captures the event into the buffer, timed now (or at `when`); events without usable text
    // are not captured.
    void record_log_event(const pn::log::Event& event) const;
    void record_log_event(const pn::log::Event& event,
                          std::chrono::system_clock::time_point when) const;

    // A hook for pn::log::install that shares this layer's buffer.
    pn::log::CaptureHook hook() const;

  private:
    SharedLogBuffer buffer_;
};

}  // namespace pn::station
