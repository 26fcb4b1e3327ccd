/*
 * Checks the step list: each table case runs writer calls on a fresh StepList and compares the
 * whole snapshot with the expected entries, which the heading and step helpers build. Separate
 * tests cover snapshot independence, StepStatus accessors, StepWriter's supersede predicate and
 * null list, and two threads writing to one shared list. Taken together, the cases show that label
 * lookup updates the newest entry with exactly that label and appends a non-heading entry when
 * none matches.
 */
#include "pn/station/steps.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace pn::station {
namespace {

// The third Step field set to true marks a heading. The status defaults to pending because
// push_heading without a status leaves the entry pending.
Step heading(std::string label, StepStatus status = StepStatus::pending()) {
    return Step{std::move(label), std::move(status), true};
}
// Non-heading entry, for steps appended by begin_step, set_step_status or fail_step.
Step step(std::string label, StepStatus status) {
    return Step{std::move(label), std::move(status), false};
}

// `name` becomes the gtest case suffix through the lambda at INSTANTIATE_TEST_SUITE_P, so it must
// be unique and made only of letters, digits and underscores.
struct StepCase {
    const char* name;
    std::function<void(StepList&)> writes;
    std::vector<Step> expected;
};

class StepListTable : public ::testing::TestWithParam<StepCase> {};

// Each case starts from an empty list and compares the full vector, so order, count, heading flags
// and failure texts must all match.
TEST_P(StepListTable, LeavesTheExpectedEntries) {
    StepList steps;
    GetParam().writes(steps);
    EXPECT_EQ(snapshot_steps(steps), GetParam().expected);
}

const StepCase kStepCases[] = {
    {"HeadingIsPendingAndBegunStepInProgress",
     [](StepList& s) {
         // push_heading leaves the heading pending, and begin_step appends the step in progress.
         push_heading(s, "Provision");
         begin_step(s, "Connect to card");
     },
     {heading("Provision"), step("Connect to card", StepStatus::in_progress())}},
    {"StatusOfUnknownLabelAppendsANonHeadingEntry",
     [](StepList& s) {
         // No entry has this label, so the status is appended as a new step rather than changing
         // the heading.
         push_heading(s, "Provision");
         set_step_status(s, "Read UID", StepStatus::done());
     },
     {heading("Provision"), step("Read UID", StepStatus::done())}},
    {"FailOfUnknownLabelAppendsAFailedEntry",
     [](StepList& s) { fail_step(s, "Select applet", "card rejected"); },
     {step("Select applet", StepStatus::failed("card rejected"))}},
    {"OnlyTheNewestOfTwoEqualLabelsChanges",
     [](StepList& s) {
         // The second begin appends a fresh entry instead of reusing the failed one. The final
         // done goes to that newest entry, so the first keeps its failure.
         begin_step(s, "Connect to card");
         fail_step(s, "Connect to card", "first try");
         begin_step(s, "Connect to card");
         set_step_status(s, "Connect to card", StepStatus::done());
     },
     {step("Connect to card", StepStatus::failed("first try")),
      step("Connect to card", StepStatus::done())}},
    {"FailOnlyTheNewerOfTwoEqualLabels",
     [](StepList& s) {
         // The mirror case: the fail reaches only the newer "Validate", and the earlier done entry
         // is untouched.
         begin_step(s, "Validate");
         set_step_status(s, "Validate", StepStatus::done());
         begin_step(s, "Validate");
         fail_step(s, "Validate", "mismatch");
     },
     {step("Validate", StepStatus::done()), step("Validate", StepStatus::failed("mismatch"))}},
    {"LettersCaseAndBlanksMatter",
     [](StepList& s) {
         // Matching compares bytes exactly. "read uid" and "Read UID " (trailing blank) do not
         // match "Read UID", so each appends its own done entry and the original stays in
         // progress.
         begin_step(s, "Read UID");
         set_step_status(s, "read uid", StepStatus::done());
         set_step_status(s, "Read UID ", StepStatus::done());
     },
     {step("Read UID", StepStatus::in_progress()), step("read uid", StepStatus::done()),
      step("Read UID ", StepStatus::done())}},
    {"NewStatusReplacesAFailureAndItsText",
     [](StepList& s) {
         // A new status replaces the whole failed status. The expected entry carries no "card
         // rejected" text afterwards.
         begin_step(s, "Authenticate");
         fail_step(s, "Authenticate", "card rejected");
         set_step_status(s, "Authenticate", StepStatus::in_progress());
     },
     {step("Authenticate", StepStatus::in_progress())}},
    {"HeadingIsMatchedAndStaysAHeading",
     [](StepList& s) {
         // set_step_status also matches headings and keeps the heading flag while changing the
         // status.
         push_heading(s, "SUCCESS");
         set_step_status(s, "SUCCESS", StepStatus::done());
     },
     {heading("SUCCESS", StepStatus::done())}},
    {"HeadingWithItsOwnStatusIsAppendedWithIt",
     [](StepList& s) {
         // An explicit status is stored with the appended heading; the earlier heading stays
         // pending.
         push_heading(s, "Provision");
         push_heading(s, "SUCCESS", StepStatus::done());
     },
     {heading("Provision"), heading("SUCCESS", StepStatus::done())}},
    {"FailureIsAFailedHeadingWithTheMessage",
     [](StepList& s) { push_failure(s, "transport error: card removed"); },
     {heading("FAILURE: transport error: card removed",
              StepStatus::failed("transport error: card removed"))}},
    {"FailureWithEmptyMessage",
     [](StepList& s) { push_failure(s, ""); },
     {heading("FAILURE: ", StepStatus::failed(""))}},
    {"ClearRemovesEveryEntry",
     [](StepList& s) {
         // Headings and steps alike are removed.
         push_heading(s, "Provision");
         begin_step(s, "Connect to card");
         clear_steps(s);
     },
     {}},
    {"ClearOnEmptyListDoesNothing", [](StepList& s) { clear_steps(s); }, {}},
    {"ListKeepsWorkingAfterClear",
     [](StepList& s) {
         // The cleared label no longer exists, so the later status appends a new entry instead of
         // updating one.
         begin_step(s, "Connect to card");
         clear_steps(s);
         set_step_status(s, "Connect to card", StepStatus::done());
     },
     {step("Connect to card", StepStatus::done())}},
};

// Names each instance after its case, e.g. Steps/StepListTable.ClearRemovesEveryEntry.
INSTANTIATE_TEST_SUITE_P(Steps, StepListTable, ::testing::ValuesIn(kStepCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The snapshot is a separate vector. The later done changes only the list, so the copy still holds
// in_progress.
TEST(StepList, SnapshotIsACopyTheWritersDoNotChange) {
    StepList steps;
    begin_step(steps, "Connect to card");
    const auto copy = snapshot_steps(steps);
    set_step_status(steps, "Connect to card", StepStatus::done());
    ASSERT_EQ(copy.size(), 1U);
    EXPECT_EQ(copy[0].status, StepStatus::in_progress());
}

// message() is empty for non-failed kinds, and failed("") still counts as failed. A
// default-constructed status is Pending.
TEST(StepList, StatusCarriesTheFailureTextOnlyWhenFailed) {
    EXPECT_EQ(StepStatus::failed("why").message(), "why");
    EXPECT_TRUE(StepStatus::failed("").is_failed());
    EXPECT_EQ(StepStatus::done().message(), "");
    EXPECT_EQ(StepStatus().kind(), StepStatus::Kind::Pending);
}

TEST(StepWriter, WritesEachChangeAtOnceUntilSuperseded) {
    // Every write is in the list when the call returns; once superseded the writer writes
    // nothing more, also when the predicate would answer otherwise later.
    StepList steps;
    bool superseded = false;
    int asked = 0;
    // The predicate counts its calls so the test can check that each writer call asks it exactly
    // once.
    StepWriter writer(steps, [&] {
        ++asked;
        return superseded;
    });
    // Clearing an empty list is a valid first call and still consults the predicate.
    writer.clear();
    writer.heading("Provision Data");
    writer.begin("Store Personalization Data");
    EXPECT_EQ(snapshot_steps(steps).back(),
              step("Store Personalization Data", StepStatus::in_progress()));
    writer.done("Store Personalization Data");
    writer.begin("Verify certs + signature");
    writer.fail("Verify certs + signature", "signature invalid");
    writer.failure("Validation failed");
    writer.heading("SUCCESS", StepStatus::done());
    EXPECT_EQ(snapshot_steps(steps),
              (std::vector<Step>{
                  heading("Provision Data"), step("Store Personalization Data", StepStatus::done()),
                  step("Verify certs + signature", StepStatus::failed("signature invalid")),
                  heading("FAILURE: Validation failed", StepStatus::failed("Validation failed")),
                  heading("SUCCESS", StepStatus::done())}));
    // Eight writer calls since construction (clear, heading, begin, done, begin, fail, failure,
    // heading) give eight asks.
    EXPECT_EQ(asked, 8);
    EXPECT_FALSE(writer.stopped());

    // Once the predicate answers true, the writer latches stopped. Setting it back to false below
    // does not let heading or clear write again.
    superseded = true;
    writer.begin("Data Validation");
    superseded = false;
    writer.heading("later");
    writer.clear();
    EXPECT_TRUE(writer.stopped());
    // Still the five entries from before the supersede: begin, heading and clear after it changed
    // nothing.
    EXPECT_EQ(snapshot_steps(steps).size(), 5U);
}

// A writer built on nullptr drops every call without failing, and it never reports stopped.
TEST(StepWriter, WithoutAListWritesNowhere) {
    StepWriter writer(nullptr);
    writer.heading("Read Key Fob ID");
    writer.fail("Connect to card", "gone");
    EXPECT_FALSE(writer.stopped());
}

// Each thread appends 500 begin/done pairs under its own label. A done always finds the entry its
// own thread just began, because the other thread uses a different label.
TEST(StepList, TwoWritersLoseNoEntry) {
    const SharedSteps steps = make_step_list();
    constexpr int kPerWriter = 500;
    auto writer = [&](const char* label) {
        for (int i = 0; i < kPerWriter; ++i) {
            begin_step(*steps, label);
            set_step_status(*steps, label, StepStatus::done());
        }
    };
    std::thread a(writer, "a");
    std::thread b(writer, "b");
    // Snapshots are taken while both threads write, so reads and writes overlap on the same list.
    for (int i = 0; i < 100; ++i) {
        (void)snapshot_steps(*steps);
    }
    a.join();
    b.join();
    const auto all = snapshot_steps(*steps);
    // 2 × 500 = 1000 entries, one per begin_step. Any entry still in progress would mean a done
    // was lost or landed on the wrong entry.
    ASSERT_EQ(all.size(), 2U * kPerWriter);
    for (const auto& s : all) {
        EXPECT_EQ(s.status, StepStatus::done()) << s.label;
    }
}

}  // namespace
}  // namespace pn::station
