#include "pn/log/log.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include <mutex>
#include <vector>

namespace pn::log {
namespace {

struct FilterCase {
    const char* name;
    const char* value;  // nullptr: variable unset
    Level level;
    const char* target;
    bool passes;
};

void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }

class FilterTable : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterTable, DecidesByMostSpecificDirective) {
    const auto& c = GetParam();
    EXPECT_EQ(Filter::from_env_value(c.value).enabled(c.level, c.target), c.passes);
}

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
        FilterCase{"malformed_defaults_still_warn", "pn_dev_station=info,=",
                   Level::Warn, "pn_dev_station", true},
        FilterCase{"empty_has_no_directives", "", Level::Error, "pn_dev_station", false},
        FilterCase{"bare_level_covers_all", "debug", Level::Debug, "anything::here", true},
        FilterCase{"specific_beats_bare", "debug,pn_provision=error", Level::Warn,
                   "pn_provision::sleep_mode", false},
        FilterCase{"deeper_beats_shallower", "pn_dev_station=error,pn_dev_station::worker=trace",
                   Level::Trace, "pn_dev_station::worker", true},
        FilterCase{"off_turns_off", "pn_dev_station=off", Level::Error, "pn_dev_station", false},
        FilterCase{"level_any_case", "pn_dev_station=INFO", Level::Info, "pn_dev_station",
                   true}),
    [](const auto& row) { return std::string(row.param.name); });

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
    const auto line = std::source_location::current().line() - 1;
    PN_DEBUG("pn_dev_station::nfc_reader", "too quiet");
    PN_ERROR("pn_provision", "not named by the filter");
    set_capture({});
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(seen[0].level, Level::Info);
    EXPECT_EQ(seen[0].target, "pn_dev_station::nfc_reader");
    EXPECT_EQ(seen[0].message, "fob connected: 0401");
    EXPECT_EQ(seen[0].location.line(), line);
    EXPECT_EQ(level_name(seen[0].level), "INFO");
}

TEST(Log, FilteredEventsAreNotFormatted) {
    install();
    set_filter(Filter{});
    int formatted = 0;
    auto count = [&] { return ++formatted; };
    PN_ERROR("pn_dev_station", "{}", count());
    EXPECT_EQ(formatted, 0);
}

}  // namespace
}  // namespace pn::log
