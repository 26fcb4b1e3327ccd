/*
 * Tests filter parsing and matching, the NO_COLOR rule, captured events with their fields and
 * call-site locations, and per-thread span nesting, mostly through the capture hook. The log state
 * is process-wide, so tests install it, set a filter and a hook, and clear them afterwards;
 * Captured does this for a scope. Standard-error output is checked by capturing the stream, or for
 * colour in a death-test child whose logger is built fresh.
 */
#include "pn/log/log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace pn::log {
namespace {

// One row: the raw variable value, the level and target asked about, and whether the filter passes
// them.
struct FilterCase {
    const char* name;
    const char* value;  // nullptr: variable unset
    Level level;
    const char* target;
    bool passes;
};

// Prints only the row name, so a failure names its row.
void PrintTo(const FilterCase& c, std::ostream* os) {
    *os << c.name;
}

class FilterTable : public ::testing::TestWithParam<FilterCase> {};

// Goes through from_env_value, so the fallback rules for unset, empty and malformed text are
// exercised along with matching.
TEST_P(FilterTable, DecidesByMostSpecificDirective) {
    const auto& c = GetParam();
    EXPECT_EQ(Filter::from_env_value(c.value).enabled(c.level, c.target), c.passes);
}

// With the variable unset the defaults pass only warn and above for their two targets, and
// "pn_dev_stationx" is not covered by "pn_dev_station". A level word that is no level ("loud"), an
// empty target ("=") or a byte valid_target refuses each discards the whole text for defaults,
// which block Info. A bare level covers any target, and a target directive outranks it even when
// stricter.
INSTANTIATE_TEST_SUITE_P(
    Cases, FilterTable,
    ::testing::Values(
        FilterCase{"unset_station_warn", nullptr, Level::Warn, "pn_dev_station::nfc_reader", true},
        FilterCase{"unset_station_info", nullptr, Level::Info, "pn_dev_station::nfc_reader", false},
        FilterCase{"unset_engine_error", nullptr, Level::Error, "pn_provision::sleep_mode", true},
        FilterCase{"unset_transport_error", nullptr, Level::Error, "pn_transport", false},
        FilterCase{"unset_prefix_is_not_module", nullptr, Level::Error, "pn_dev_stationx", false},
        FilterCase{"info_for_station", "pn_dev_station=info", Level::Info,
                   "pn_dev_station::nfc_reader", true},
        FilterCase{"info_for_station_engine_off", "pn_dev_station=info", Level::Error,
                   "pn_provision", false},
        FilterCase{"one_malformed_gives_defaults", "pn_dev_station=info,pn_provision=loud",
                   Level::Info, "pn_dev_station", false},
        FilterCase{"malformed_defaults_still_warn", "pn_dev_station=info,=", Level::Warn,
                   "pn_dev_station", true},
        FilterCase{"empty_has_no_directives", "", Level::Error, "pn_dev_station", false},
        FilterCase{"not_utf8_gives_defaults", "pn_dev_station=info,\xff", Level::Warn,
                   "pn_dev_station", true},
        FilterCase{"bare_level_covers_all", "debug", Level::Debug, "anything::here", true},
        FilterCase{"specific_beats_bare", "debug,pn_provision=error", Level::Warn,
                   "pn_provision::sleep_mode", false},
        FilterCase{"deeper_beats_shallower", "pn_dev_station=error,pn_dev_station::worker=trace",
                   Level::Trace, "pn_dev_station::worker", true},
        FilterCase{"off_turns_off", "pn_dev_station=off", Level::Error, "pn_dev_station", false},
        FilterCase{"level_any_case", "pn_dev_station=INFO", Level::Info, "pn_dev_station", true}),
    [](const auto& row) { return std::string(row.param.name); });

struct ColourCase {
    const char* name;
    const char* no_color;  // nullptr: variable unset
    bool coloured;
};

void PrintTo(const ColourCase& c, std::ostream* os) {
    *os << c.name;
}

class NoColor : public ::testing::TestWithParam<ColourCase> {};

TEST_P(NoColor, DecidesTheColours) {
    EXPECT_EQ(colours_wanted(GetParam().no_color), GetParam().coloured);
}

void set_variable(const char* name, const char* value) {
#ifdef _WIN32
    // The C runtime removes a variable set empty; on Windows every row expects the same line.
    static_cast<void>(::_putenv_s(name, value == nullptr ? "" : value));
#else
    // setenv overwrites any inherited value, so each child sees exactly its row's value.
    static_cast<void>(value == nullptr ? ::unsetenv(name) : ::setenv(name, value, 1));
#endif
}

// The colours are chosen when the stack is first used, so each case starts a fresh process,
// whose standard error is a pipe.
TEST_P(NoColor, StandardErrorLinesFollowIt) {
    // The threadsafe style re-runs the test binary for the child, so no log state exists yet and
    // the logger's colour choice is made inside the child after the variables are set.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto& c = GetParam();
#ifdef _WIN32
    // Windows colours through a console's text attributes: a pipe gets every line, plain.
    const char* const shown =
        "^\\d+-\\d+-\\d+T\\d+:\\d+:\\d+\\.\\d+Z +\\w+ pn_dev_station: colour check\\s*$";
#else
    // Coloured output must hold an escape sequence before the message; plain output must have no
    // escape byte anywhere on the line.
    const char* const shown =
        c.coloured ? "\x1b\\[[0-9;]*m.*colour check" : "^[^\x1b]*colour check[^\x1b]*$";
#endif
    // The first log call in the child installs the state, reads the filter variable and picks the
    // colours; the child's standard error is matched against shown.
    EXPECT_EXIT(
        {
            set_variable("NO_COLOR", c.no_color);
            set_variable(kFilterVariable, "pn_dev_station=warn");
            PN_WARN("pn_dev_station", "colour check");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), shown);
}

// "1" and a valid multi-byte UTF-8 value turn colour off, while bytes that are not valid UTF-8,
// including a truncated sequence, are ignored and keep it on.
INSTANTIATE_TEST_SUITE_P(Cases, NoColor,
                         ::testing::Values(ColourCase{"unset", nullptr, true},
                                           ColourCase{"empty", "", true},
                                           ColourCase{"one", "1", false},
                                           ColourCase{"utf8_word", "n\xc3\xa9", false},
                                           ColourCase{"not_utf8", "\xff\xfe", true},
                                           ColourCase{"truncated_utf8", "1\xc3", true}),
                         [](const auto& row) { return std::string(row.param.name); });

// Info for the nfc_reader sub-target passes through its parent's directive, Debug is below it and
// pn_provision has no directive, so exactly one event reaches the hook.
TEST(Log, CaptureSeesWhatPassesWithItsTargetAndLocation) {
    std::mutex m;
    std::vector<Event> seen;
    install();
    set_filter(*Filter::parse("pn_dev_station=info"));
    set_capture([&](const Event& e) {
        const std::lock_guard lock(m);
        seen.push_back(e);
    });
    PN_INFO("pn_dev_station::nfc_reader", "fob connected: {}", "0401");
    // The line of the PN_INFO above, so the recorded location must be the call site rather than
    // somewhere inside the library.
    const auto line = std::source_location::current().line() - 1;
    PN_DEBUG("pn_dev_station::nfc_reader", "too quiet");
    PN_ERROR("pn_provision", "not named by the filter");
    // Cleared before the assertions, because the hook refers to locals of this test and must not
    // be called after they are gone.
    set_capture({});
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(seen[0].level, Level::Info);
    EXPECT_EQ(seen[0].target, "pn_dev_station::nfc_reader");
    EXPECT_EQ(seen[0].message, "fob connected: 0401");
    EXPECT_EQ(seen[0].location.line(), line);
    EXPECT_EQ(level_name(seen[0].level), "INFO");
}

// With no directives nothing passes, and formatted staying 0 requires that the arguments of a
// filtered statement are never evaluated.
TEST(Log, FilteredEventsAreNotFormatted) {
    install();
    set_filter(Filter{});
    int formatted = 0;
    auto count = [&] { return ++formatted; };
    PN_ERROR("pn_dev_station", "{}", count());
    EXPECT_EQ(formatted, 0);
}

// Everything that reaches the capture hook while it lives; every target at every level passes.
class Captured {
  public:
    // Installing first makes the state start from the environment; the set calls then replace
    // filter and hook. The bare level "trace" passes every target at every level.
    Captured() {
        install();
        set_filter(*Filter::parse("trace"));
        set_capture([this](const Event& e) {
            const std::lock_guard lock(m_);
            events_.push_back(e);
        });
    }
    Captured(const Captured&) = delete;
    Captured& operator=(const Captured&) = delete;
    // Leaves no hook referring to this object and a filter that passes nothing, for the tests that
    // follow.
    ~Captured() {
        set_capture({});
        set_filter(Filter{});
    }
    // Returns a copy under the lock, since the hook may run on other threads, as the job thread in
    // the span tests does.
    std::vector<Event> events() const {
        const std::lock_guard lock(m_);
        return events_;
    }

  private:
    mutable std::mutex m_;
    std::vector<Event> events_;
};

// Each span becomes "/name" followed by each field in its own braces, e.g.
// "/run_with_channel{transaction_id=vopa-1}".
std::string spans_text(const Event& e) {
    std::string out;
    for (const auto& span : e.spans) {
        out += "/" + span.name;
        for (const auto& f : span.fields) {
            out += "{" + f.name + "=" + f.value + "}";
        }
    }
    return out;
}

TEST(Fields, FollowTheFormatArgumentsAndKeepTheirOrder) {
    const Captured captured;
    // The two format arguments fill the placeholders and the trailing field(...) values become
    // fields in order, with 3 turned into "3".
    PN_INFO("pn_provision", "blocks {} of {}", 2, 5, field("uid", "04a1"), field("count", 3));
    PN_INFO("pn_provision", "lifecycle transitioned to FACTORY");
    PN_WARN("pn_provision", "no arguments, one field", field("sw", std::string("6A80")));
    const auto events = captured.events();
    ASSERT_EQ(events.size(), 3U);
    EXPECT_EQ(events[0].message, "blocks 2 of 5");
    ASSERT_EQ(events[0].fields.size(), 2U);
    EXPECT_EQ(events[0].fields[0].name, "uid");
    EXPECT_EQ(events[0].fields[0].value, "04a1");
    EXPECT_EQ(events[0].fields[1].name, "count");
    EXPECT_EQ(events[0].fields[1].value, "3");
    EXPECT_TRUE(events[1].fields.empty());
    EXPECT_EQ(events[2].message, "no arguments, one field");
    EXPECT_EQ(events[2].fields.at(0).value, "6A80");
}

TEST(Fields, StringValuesAreTextEverythingElseIsNot) {
    const std::string owned = "Virtual PCD 00 00";
    const std::string_view view = "04a1";
    const char* c_string = "c string";
    char buffer[] = "buffer";
    struct Row {
        Field field;
        const char* value;
        FieldKind kind;
    };
    // String-like types, owned, viewed, pointer, literal or array, are Text; numbers, bool and
    // char are Other but still formatted, with true as "true" and 'x' as "x".
    const Row rows[] = {
        {field("std_string", owned), "Virtual PCD 00 00", FieldKind::Text},
        {field("string_view", view), "04a1", FieldKind::Text},
        {field("c_string", c_string), "c string", FieldKind::Text},
        {field("literal", "literal"), "literal", FieldKind::Text},
        {field("char_array", buffer), "buffer", FieldKind::Text},
        {field("int", 3), "3", FieldKind::Other},
        {field("size", std::size_t{42}), "42", FieldKind::Other},
        {field("negative", -7), "-7", FieldKind::Other},
        {field("bool", true), "true", FieldKind::Other},
        {field("double", 0.5), "0.5", FieldKind::Other},
        {field("char", 'x'), "x", FieldKind::Other},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.field.value, row.value) << row.field.name;
        EXPECT_EQ(row.field.kind, row.kind) << row.field.name;
    }
}

TEST(Fields, KeepTheirKindThroughTheLogStatementAndTheLineIsUnchanged) {
    const Captured captured;
    ::testing::internal::CaptureStderr();
    PN_INFO("pn_provision", "", field("reader", std::string("Virtual PCD")), field("blocks", 2));
    const std::string err = ::testing::internal::GetCapturedStderr();
    const auto events = captured.events();
    ASSERT_EQ(events.size(), 1U);
    ASSERT_EQ(events[0].fields.size(), 2U);
    EXPECT_EQ(events[0].fields[0].kind, FieldKind::Text);
    EXPECT_EQ(events[0].fields[1].kind, FieldKind::Other);
#ifndef _WIN32  // the Windows console sink does not write through the captured descriptor
    // The empty message leaves ": " directly followed by " reader=...", hence the two spaces after
    // "pn_provision:".
    EXPECT_NE(err.find(" pn_provision:  reader=Virtual PCD blocks=2\n"), std::string::npos) << err;
#endif
}

TEST(Spans, NestOnTheThreadAndEndInnermostFirst) {
    const Captured captured;
    {
        // Declared without a value, so the first event shows the span name only.
        Span outer(Level::Info, "pn_provision", "run_with_channel", {declare("transaction_id")});
        PN_INFO("pn_provision", "first");
        outer.record("transaction_id", "vopa-1");
        // Not declared at construction, so it is ignored and never shows up.
        outer.record("not_declared", 1);
        {
            // Debug passes the trace filter so it is entered, and its own target is kept in its
            // record even though events inside it use pn_provision.
            const Span inner(Level::Debug, "pn_provision::helpers", "deliver",
                             {declare("blocks", 2)});
            PN_INFO("pn_provision", "second");
        }
        PN_INFO("pn_provision", "third");
    }
    PN_INFO("pn_provision", "fourth");
    const auto events = captured.events();
    ASSERT_EQ(events.size(), 4U);
    EXPECT_EQ(spans_text(events[0]), "/run_with_channel");  // declared, not yet recorded
    EXPECT_EQ(spans_text(events[1]), "/run_with_channel{transaction_id=vopa-1}/deliver{blocks=2}");
    EXPECT_EQ(events[1].spans[1].target, "pn_provision::helpers");
    EXPECT_EQ(spans_text(events[2]), "/run_with_channel{transaction_id=vopa-1}");
    EXPECT_TRUE(events[3].spans.empty());
}

TEST(Spans, BelongToTheThreadThatEnteredThem) {
    const Captured captured;
    {
        const Span span(Level::Info, "pn_provision", "run_with_channel");
        // Joined before the test thread logs, so the job thread's event comes first and carries
        // only its own span.
        std::thread([] {
            const Span other(Level::Info, "pn_dev_station", "job");
            PN_INFO("pn_dev_station", "on the job thread");
        }).join();
        PN_INFO("pn_provision", "on the test thread");
    }
    const auto events = captured.events();
    ASSERT_EQ(events.size(), 2U);
    EXPECT_EQ(spans_text(events[0]), "/job");
    EXPECT_EQ(spans_text(events[1]), "/run_with_channel");
}

TEST(Spans, OneTheFilterDoesNotPassIsNotEntered) {
    const Captured captured;
    // Replaces Captured's trace filter, so the Debug span below is not entered; the spans end
    // before Captured restores its empty filter.
    set_filter(*Filter::parse("pn_provision=info"));
    const Span quiet(Level::Debug, "pn_provision", "quiet");
    const Span shown(Level::Info, "pn_provision", "shown");
    PN_INFO("pn_provision", "inside");
    EXPECT_FALSE(quiet.entered());
    EXPECT_TRUE(shown.entered());
    const auto events = captured.events();
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(spans_text(events[0]), "/shown");
}

TEST(Spans, TheStandardErrorLineShowsSpansTargetMessageAndFields) {
#ifdef _WIN32
    // The Windows console sink writes to the standard-error handle it was made with; the
    // capture below replaces that handle only afterwards.
    GTEST_SKIP() << "standard error is captured only on POSIX";
#endif
    const Captured captured;
    ::testing::internal::CaptureStderr();
    {
        Span outer(Level::Info, "pn_provision", "run_with_channel",
                   {declare("transaction_id"), declare("empty")});
        outer.record("transaction_id", "vopa-7");
        const Span inner(Level::Info, "pn_provision", "inner");
        PN_INFO("pn_provision", "provisioning input fetched", field("uid", "04a1"));
    }
    {
        // Same name but with nothing recorded, so it shows bare and the earlier span's value does
        // not carry over.
        const Span bare(Level::Info, "pn_provision", "run_with_channel",
                        {declare("transaction_id")});
        PN_INFO("pn_provision", "fob connected");
    }
    PN_INFO("pn_provision", "outside");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(" run_with_channel{transaction_id=vopa-7}:inner: pn_provision: provisioning "
                       "input fetched "
                       "uid=04a1\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find(" run_with_channel: pn_provision: fob connected\n"), std::string::npos)
        << err;
    EXPECT_NE(err.find(" pn_provision: outside\n"), std::string::npos) << err;
    // The outside event has no span prefix, so ": " never comes right before its target.
    EXPECT_EQ(err.find(": pn_provision: outside"), std::string::npos) << err;
}

}  // namespace
}  // namespace pn::log
