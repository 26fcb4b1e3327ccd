/*
 * Tests the audit helpers: timestamps are cut to whole seconds in a fixed 20-character UTC form,
 * and a failure record carries the stage, trace, error text and typed error of a failed run but no
 * power-saving report.
 */
#include "pn/provision/audit.hpp"

#include <gtest/gtest.h>

namespace pn::provision {
namespace {

using namespace std::chrono;

// With 999 ms added, rounding would give 03:04:06; the expected text keeps :05.
TEST(Iso8601, FractionIsDroppedNotRounded) {
    const auto t =
        sys_days{year{2026} / 1 / 2} + hours{3} + minutes{4} + seconds{5} + milliseconds{999};
    EXPECT_EQ(format_iso8601(time_point_cast<system_clock::duration>(t)), "2026-01-02T03:04:05Z");
}

TEST(Iso8601, NowHasTheFixedShape) {
    const auto text = now_iso8601();
    // 20 characters is YYYY-MM-DDTHH:MM:SSZ, so the first date dash sits at index 4, T at 10 and Z
    // at 19.
    ASSERT_EQ(text.size(), 20u);
    EXPECT_EQ(text[4], '-');
    EXPECT_EQ(text[10], 'T');
    EXPECT_EQ(text[19], 'Z');
}

TEST(FailureRecord, CarriesErrorTextAndValueWithoutPowerSavingReport) {
    ApduTrace trace;
    trace.push_back(command_trace_entry(transport::CommandApdu::select()));
    const auto record =
        failure_record("<unknown>", bytes::Bytes{0x04, 0xA1}, Stage::FetchKeys, std::move(trace),
                       ProvisionError::source(SourceError::io("gone")));
    EXPECT_EQ(record.transaction_id, "<unknown>");
    EXPECT_EQ(record.fob_uid, (bytes::Bytes{0x04, 0xA1}));
    EXPECT_EQ(record.overall_result, OverallResult::Failure);
    EXPECT_EQ(record.stage_reached, Stage::FetchKeys);
    // The display text nests: the provision error's prefix wraps the source error's own text.
    EXPECT_EQ(record.error, "source error: source I/O error: gone");
    ASSERT_TRUE(record.provision_error);
    EXPECT_EQ(record.provision_error->kind(), ProvisionError::Kind::Source);
    EXPECT_FALSE(record.sleep_mode);
    ASSERT_EQ(record.apdu_trace.size(), 1u);
    EXPECT_EQ(record.timestamp_iso8601.size(), 20u);
}

}  // namespace
}  // namespace pn::provision
