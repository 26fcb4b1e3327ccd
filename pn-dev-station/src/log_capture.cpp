/*
 * Captures log events into a bounded line buffer that the UI reads. captured_text picks one
 * display text out of an event's fields through LogLineVisitor. UiLogLayer stamps that text with a
 * UTC time of day and the level name and pushes it into the LogBuffer. Writers and readers meet
 * under the buffer's one mutex, and readers take copies (lines, copy_text) rather than references
 * into the deque. An event without usable text adds no line.
 */
#include "pn/station/log_capture.hpp"

#include <fmt/format.h>

#include <utility>

namespace pn::station {

void LogBuffer::push(LogLine line) {
    const std::lock_guard lock(mutex_);
    // Once kMaxLines lines are held, the oldest is dropped before the new one is added, so the
    // buffer keeps the newest kMaxLines.
    if (lines_.size() >= kMaxLines) {
        lines_.pop_front();
    }
    lines_.push_back(std::move(line));
}

std::vector<LogLine> LogBuffer::lines() const {
    const std::lock_guard lock(mutex_);
    return {lines_.begin(), lines_.end()};
}

std::string LogBuffer::copy_text() const {
    std::string text;
    const std::lock_guard lock(mutex_);
    for (const auto& line : lines_) {
        format_log_line(text, line);
    }
    return text;
}

void LogBuffer::clear() {
    // The old lines go into a local declared before the lock, so they are destroyed after the
    // mutex is released; freeing them never holds up writers.
    std::deque<LogLine> dropped;
    const std::lock_guard lock(mutex_);
    dropped.swap(lines_);
}

std::size_t LogBuffer::size() const {
    const std::lock_guard lock(mutex_);
    return lines_.size();
}

void LogLineVisitor::record_text(std::string_view name, std::string_view value) {
    // A text field counts only when it is named "message", and a later one replaces an earlier
    // one.
    if (name == "message") {
        text_ = std::string(value);
    }
}

// A debug "message" always replaces the text. Any other field is used as "name=value" only while
// no text has been taken, so the first such field is the fallback.
void LogLineVisitor::record_debug(std::string_view name, std::string_view rendered) {
    if (name == "message") {
        text_ = std::string(rendered);
    } else if (!text_) {
        text_ = fmt::format("{}={}", name, rendered);
    }
}

std::optional<std::string> captured_text(const pn::log::Event& event) {
    LogLineVisitor visitor;
    for (const auto& field : event.fields) {
        if (field.kind == pn::log::FieldKind::Text) {
            visitor.record_text(field.name, field.value);
        } else {
            visitor.record_debug(field.name, field.value);
        }
    }
    // The event's own message is fed last as a debug "message", so when present it overrides every
    // field's text.
    if (!event.message.empty()) {
        visitor.record_debug("message", event.message);
    }
    const auto& text = visitor.text();
    if (!text || text->empty()) {
        return std::nullopt;
    }
    return text;
}

std::string format_utc_time_of_day(std::chrono::system_clock::time_point when) {
    using std::chrono::seconds;
    // A time before the epoch is clamped to zero and shows as 00:00:00Z. For example, 3725 seconds
    // past a midnight gives 3725/3600=1, 62%60=2 and 3725%60=5, so 01:02:05Z.
    const auto since_epoch = std::chrono::duration_cast<seconds>(when.time_since_epoch()).count();
    const auto secs = static_cast<unsigned long long>(since_epoch < 0 ? 0 : since_epoch);
    return fmt::format("{:02}:{:02}:{:02}Z", (secs / 3600) % 24, (secs / 60) % 60, secs % 60);
}

void format_log_line(std::string& out, const LogLine& line) {
    // Appends rather than replaces, so copy_text builds one newline-ended line per entry in a
    // single string.
    fmt::format_to(std::back_inserter(out), "[{}] {} {}\n", line.time, line.level, line.message);
}

void UiLogLayer::record_log_event(const pn::log::Event& event) const {
    record_log_event(event, std::chrono::system_clock::now());
}

void UiLogLayer::record_log_event(const pn::log::Event& event,
                                  std::chrono::system_clock::time_point when) const {
    auto text = captured_text(event);
    if (!text) {
        return;
    }
    buffer_->push(LogLine{format_utc_time_of_day(when),
                          std::string(pn::log::level_name(event.level)), *std::move(text)});
}

pn::log::CaptureHook UiLogLayer::hook() const {
    // The hook holds a copy of the layer, so it stays callable after this object is gone. The
    // copy's buffer_ points at the same buffer.
    return [layer = *this](const pn::log::Event& event) { layer.record_log_event(event); };
}

}  // namespace pn::station
