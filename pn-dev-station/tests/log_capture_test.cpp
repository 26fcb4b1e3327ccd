/*
 * Tests for the station's log capture, where UiLogLayer turns pn::log events into LogLines in a
 * shared LogBuffer that keeps at most 500 lines, each stamped with a UTC time of day and given one
 * text chosen by the LogLineVisitor rules. Events arrive in one of two ways: directly through
 * record_log_event, often with a fixed time, or through the hook installed with
 * pn::log::set_capture, where the global filter decides what gets through. The panel tests draw
 * into a RecordingUi, setting a click before the draw call and calling reset_frame before each
 * later frame.
 */
#include "pn/station/log_capture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>

#include "pn/station/log_panel.hpp"
#include "support/draw_recorder.hpp"

namespace pn::station {
namespace {

using namespace std::chrono_literals;
using pn::log::Event;
using pn::log::Field;
using pn::log::Level;
using testing::Drawn;
using testing::RecordingUi;

// Every test event has the same target and this helper's source location, so a case varies only
// its level, message and fields.
Event event(Level level, std::string message, std::vector<Field> fields = {}) {
    return Event{level, "pn_dev_station::nfc_reader", std::source_location::current(),
                 std::move(message), std::move(fields)};
}

// Fields written as brace pairs in the cases below leave the kind out, and those cases treat them
// as values rather than text.
Field text(std::string name, std::string value) {
    return Field{std::move(name), std::move(value), pn::log::FieldKind::Text};
}

// 2026-12-15 13:04:05 UTC
const std::chrono::system_clock::time_point kAfternoon{std::chrono::seconds(1797339845)};

TEST(LogBufferLimit, The501stLineDropsTheFirstAndTheBufferStaysAt500) {
    auto buffer = std::make_shared<LogBuffer>();
    const UiLogLayer layer(buffer);
    for (int i = 1; i <= 501; ++i) {
        layer.record_log_event(event(Level::Warn, fmt::format("line {}", i)));
    }
    const auto lines = buffer->lines();
    ASSERT_EQ(lines.size(), 500U);
    EXPECT_EQ(lines.front().message, "line 2");
    EXPECT_EQ(lines.back().message, "line 501");
    layer.record_log_event(event(Level::Warn, "line 502"));
    EXPECT_EQ(buffer->size(), 500U);
    EXPECT_EQ(buffer->lines().front().message, "line 3");
}

// captured holds the expected message text; nullopt means the event must leave the buffer empty.
struct CaptureCase {
    const char* name;
    std::string message;
    std::vector<Field> fields;
    std::optional<std::string> captured;
};
// Gives gtest the case name to print, so a failure names its case.
void PrintTo(const CaptureCase& c, std::ostream* os) {
    *os << c.name;
}

class CaptureRules : public ::testing::TestWithParam<CaptureCase> {};

TEST_P(CaptureRules, TextOfTheLine) {
    const auto& c = GetParam();
    auto buffer = std::make_shared<LogBuffer>();
    // The fixed time kAfternoon makes the stamp exactly "13:04:05Z".
    UiLogLayer(buffer).record_log_event(event(Level::Info, c.message, c.fields), kAfternoon);
    if (!c.captured) {
        EXPECT_EQ(buffer->size(), 0U);
        return;
    }
    ASSERT_EQ(buffer->size(), 1U);
    EXPECT_EQ(buffer->lines()[0], (LogLine{"13:04:05Z", "INFO", *c.captured}));
}

// A non-empty message always wins. Otherwise the first value field gives "name=value", and text
// fields are skipped unless named "message", whose value is the text. An empty result gives no
// line.
INSTANTIATE_TEST_SUITE_P(
    Cases, CaptureRules,
    ::testing::Values(
        CaptureCase{"plain_message", "fob connected", {}, "fob connected"},
        CaptureCase{"empty_message_no_fields", "", {}, std::nullopt},
        CaptureCase{"fields_without_message_first_wins", "", {{"a", "1"}, {"b", "2"}}, "a=1"},
        CaptureCase{"message_replaces_field_before_it", "the message", {{"a", "1"}}, "the message"},
        CaptureCase{"only_text_fields_give_no_line",
                    "",
                    {text("reader", "Virtual PCD 00 00"), text("uid", "04a1")},
                    std::nullopt},
        CaptureCase{"text_fields_are_passed_over_for_a_value",
                    "",
                    {text("reader", "Virtual PCD 00 00"), {"attempt", "2"}, text("uid", "04a1")},
                    "attempt=2"},
        CaptureCase{"text_field_named_message_is_the_text",
                    "",
                    {{"a", "1"}, text("message", "from the field"), {"b", "2"}},
                    "from the field"},
        CaptureCase{"empty_text_message_gives_no_line", "", {text("message", "")}, std::nullopt},
        CaptureCase{
            "message_with_text_fields", "fob connected", {text("uid", "04a1")}, "fob connected"}));

// Under the default filter, the INFO line and the pn_transport error are left out, while the
// warning and the pn_provision error arrive in the order they were logged.
TEST(LogCaptureHook, EventsThatPassTheDefaultFilterReachTheBufferOthersDoNot) {
    auto buffer = std::make_shared<LogBuffer>();
    pn::log::set_filter(pn::log::Filter::defaults());
    pn::log::set_capture(UiLogLayer(buffer).hook());
    PN_INFO("pn_dev_station::nfc_reader", "fob connected");
    PN_WARN("pn_dev_station::nfc_reader", "Attempt failed: {}", "x");
    PN_ERROR("pn_transport", "not a station target");
    PN_ERROR("pn_provision::sleep_mode", "engine error");
    // The capture is process-wide, so it is removed here, before the later tests run.
    pn::log::set_capture({});
    const auto lines = buffer->lines();
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[0].level, "WARN");
    EXPECT_EQ(lines[0].message, "Attempt failed: x");
    EXPECT_EQ(lines[1].level, "ERROR");
    EXPECT_EQ(lines[1].message, "engine error");
}

// field() on std::string, a literal or a string_view makes a text field, while ints and bools make
// values. The first statement therefore gives no line, and a bool is printed as "false".
TEST(LogCaptureHook, StringFieldsOfTheLogStatementsAreTextOthersAreValues) {
    auto buffer = std::make_shared<LogBuffer>();
    pn::log::set_filter(pn::log::Filter::defaults());
    pn::log::set_capture(UiLogLayer(buffer).hook());
    using pn::log::field;
    const std::string reader = "Virtual PCD 00 00";
    PN_WARN("pn_dev_station::nfc_reader", "", field("reader", reader), field("uid", "04a1"),
            field("state", std::string_view("present")));
    PN_WARN("pn_dev_station::nfc_reader", "", field("reader", reader), field("attempt", 2),
            field("busy", true));
    PN_WARN("pn_dev_station::nfc_reader", "", field("removed", false));
    pn::log::set_capture({});
    const auto lines = buffer->lines();
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[0].message, "attempt=2");
    EXPECT_EQ(lines[1].message, "removed=false");
}

// A text field named "message" beats the value fields recorded both before it and after it.
TEST(LogLineVisitorRules, TextFieldsOtherThanMessageAreIgnored) {
    LogLineVisitor only_text;
    only_text.record_text("reader", "Virtual PCD 00 00");
    EXPECT_FALSE(only_text.text().has_value());

    LogLineVisitor mixed;
    mixed.record_text("reader", "Virtual PCD 00 00");
    mixed.record_debug("count", "3");
    mixed.record_text("message", "done");
    mixed.record_debug("later", "4");
    EXPECT_EQ(mixed.text(), "done");
}

TEST(LogTime, IsUtcTimeOfDayAndStartsAtMidnight) {
    EXPECT_EQ(format_utc_time_of_day(kAfternoon), "13:04:05Z");
    // 2026-12-16 00:00:07 UTC, whatever the local time zone says.
    const std::chrono::system_clock::time_point after_midnight{std::chrono::seconds(1797379207)};
    EXPECT_EQ(format_utc_time_of_day(after_midnight), "00:00:07Z");
    // A time 5 s before the epoch gives midnight, not 23:59:55Z.
    const std::chrono::system_clock::time_point before_1970{-5s};
    EXPECT_EQ(format_utc_time_of_day(before_1970), "00:00:00Z");
}

// Each line is copied as "[time] LEVEL message" ending in a newline; an empty buffer copies one
// empty string.
TEST(LogCopy, EmptyBufferGivesEmptyTextTwoLinesGiveTwoTerminatedLines) {
    LogBuffer buffer;
    RecordingUi ui;
    // The click is set before the toolbar is drawn, so the Copy button drawn in that call sees it.
    ui.click("Copy");
    log_toolbar(ui, buffer);
    ASSERT_EQ(ui.copied.size(), 1U);
    EXPECT_EQ(ui.copied[0], "");

    buffer.push({"10:00:00Z", "WARN", "first"});
    buffer.push({"10:00:01Z", "ERROR", "second"});
    // copied keeps entries across frames, so the second copy is at index 1.
    ui.reset_frame();
    ui.click("Copy");
    log_toolbar(ui, buffer);
    ASSERT_EQ(ui.copied.size(), 2U);
    EXPECT_EQ(ui.copied[1], "[10:00:00Z] WARN first\n[10:00:01Z] ERROR second\n");
}

// Clear empties the buffer during the same draw, leaving only the "Log" header label, and the
// layer still writes into the buffer afterwards.
TEST(LogPanel, ClearEmptiesThePanelAndLaterLinesShow) {
    auto buffer = std::make_shared<LogBuffer>();
    const UiLogLayer layer(buffer);
    layer.record_log_event(event(Level::Warn, "before"), kAfternoon);
    RecordingUi ui;
    show_log_panel(ui, *buffer);
    EXPECT_NE(ui.find_label("[13:04:05Z] WARN before"), nullptr);

    ui.reset_frame();
    ui.click("Clear");
    show_log_panel(ui, *buffer);
    EXPECT_EQ(ui.labels(), std::vector<std::string>{"Log"});
    EXPECT_EQ(buffer->size(), 0U);

    layer.record_log_event(event(Level::Error, "after"), kAfternoon);
    ui.reset_frame();
    show_log_panel(ui, *buffer);
    EXPECT_EQ(ui.labels(), (std::vector<std::string>{"Log", "[13:04:05Z] ERROR after"}));
}

// The expected draw list is spacing, a separator, a header row with Copy and Clear, then the
// scroll area. Lines follow buffer order in Mono10, coloured by level: WARN (255,180,80), INFO
// (180,180,180), ERROR (255,100,100), with DEBUG and TRACE sharing (140,140,140).
TEST(LogPanel, LayoutFontsAndLevelColours) {
    LogBuffer buffer;
    for (const char* level : {"WARN", "INFO", "ERROR", "DEBUG", "TRACE"}) {
        buffer.push({"01:02:03Z", level, "m"});
    }
    RecordingUi ui;
    show_log_panel(ui, buffer);
    using K = Drawn::Kind;
    using testing::entry;
    using testing::entry_label;
    using testing::entry_value;
    auto mono = [](std::string text, Rgb colour) {
        return entry_label(std::move(text), TextStyle{colour, Font::Mono10}, 1);
    };
    // The scroll area is keyed "log_scroll" with the value 220.
    Drawn area = entry_value(K::ScrollArea, 220);
    area.text = "log_scroll";
    area.flag = true;
    const std::vector<Drawn> expected = {
        entry_value(K::Space, 4),
        entry_value(K::Separator, 6),
        entry(K::Row),
        entry_label("Log", TextStyle{std::nullopt, Font::Strong}, 1),
        entry(K::Button, "Copy", 1),
        entry(K::Button, "Clear", 1),
        area,
        mono("[01:02:03Z] WARN m", {255, 180, 80}),
        mono("[01:02:03Z] INFO m", {180, 180, 180}),
        mono("[01:02:03Z] ERROR m", {255, 100, 100}),
        mono("[01:02:03Z] DEBUG m", {140, 140, 140}),
        mono("[01:02:03Z] TRACE m", {140, 140, 140}),
    };
    EXPECT_EQ(ui.drawn, expected);
}

}  // namespace
}  // namespace pn::station
