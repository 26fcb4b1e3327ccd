// The retry policy of provision mode, with fake attempts and a fake re-install, and the job's
// delivery rule.
#include "pn/station/fob_job.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "fake_pcsc.hpp"
#include "pn/station/steps.hpp"
#include "support/keyservice_logs.hpp"
#include "support/step_text.hpp"

namespace pn::station {
namespace {

using pn::log::Level;
using testing::CapturedLog;
using testing::describe_steps;

// Wraps a ProvisionReport as a successful AttemptResult, meaning the attempt ran to a report. A
// failed report carries stage PAYLOAD_DELIVERY, which the policy's log shows as "Attempt failed at
// PAYLOAD_DELIVERY".
AttemptResult report(bool success, std::optional<std::string> error = std::nullopt) {
    ProvisionReport r;
    r.stage = success ? "POST_PERSONALIZATION" : "PAYLOAD_DELIVERY";
    r.success = success;
    r.error = std::move(error);
    return r;
}
// The false flag marks a server-stage error. In the table rows such an error is retried once with
// no re-install, while card_failure's true flag leads to a re-install before the retry.
AttemptResult server_failure(std::string text) {
    return std::unexpected(AttemptError{std::move(text), false});
}
AttemptResult card_failure(std::string text) {
    return std::unexpected(AttemptError{std::move(text), true});
}

// Flattens a result into one comparable string. A failed report with no error text reads "?", the
// same text the policy writes into its log and its FAILURE step.
std::string describe(const AttemptResult& r) {
    if (r) {
        return r->success ? "report ok" : "report failed: " + r->error.value_or("?");
    }
    return "error: " + r.error().message;
}

// One row of the retry table: the scripted attempt results and re-install outcome in, and the log,
// steps, result and re-install count expected out.
struct PolicyCase {
    const char* name;
    std::vector<AttemptResult> attempts;           // what the fake attempts return
    std::optional<std::string> reinstall_failure;  // nullopt: re-install succeeds
    std::vector<std::string> expected_log;         // "LEVEL text"
    std::vector<std::string> expected_steps;
    // In describe's form: "report ok", "report failed: …" or "error: …".
    std::string expected_result;
    int expected_reinstalls;
};

class RetryPolicyTest : public ::testing::TestWithParam<PolicyCase> {};

// The list starts with a heading from an earlier fob. No expected row holds it, so provision_fob
// must clear the list before writing "# Read Key Fob ID".
TEST_P(RetryPolicyTest, AttemptsLogAndStepList) {
    const auto& c = GetParam();
    CapturedLog log;
    StationContext context;
    context.steps = make_step_list();
    push_heading(*context.steps, "left over from the previous fob");

    std::deque<AttemptResult> results(c.attempts.begin(), c.attempts.end());
    int attempts = 0;
    int reinstalls = 0;
    ProvisionOps ops;
    // Checks that the policy passes the reader name through and shares the caller's step list. It
    // then opens a step that describe_steps shows as "attempt N ..." until the policy closes it.
    ops.attempt = [&](std::string_view reader, const StationContext& ctx, const AttemptOptions&) {
        EXPECT_EQ(reader, "Reader 7");
        EXPECT_EQ(ctx.steps, context.steps);
        ++attempts;
        begin_step(*ctx.steps, "attempt " + std::to_string(attempts));
        AttemptResult r = std::move(results.front());
        results.pop_front();
        return r;
    };
    // Counts re-installs and fails with the row's text when one is given, otherwise succeeds.
    ops.reinstall = [&](std::string_view reader,
                        const AttemptOptions&) -> std::expected<void, std::string> {
        EXPECT_EQ(reader, "Reader 7");
        ++reinstalls;
        if (c.reinstall_failure) {
            return std::unexpected(*c.reinstall_failure);
        }
        return {};
    };

    const auto result = provision_fob("Reader 7", context, AttemptOptions{}, ops);

    EXPECT_EQ(describe(result), c.expected_result);
    EXPECT_EQ(attempts, static_cast<int>(c.attempts.size()));
    EXPECT_EQ(reinstalls, c.expected_reinstalls);
    EXPECT_EQ(describe_steps(*context.steps), c.expected_steps);
    std::vector<std::string> seen;
    // Only events of the nfc_reader target are compared, each written as "LEVEL text" (for example
    // "WARN Attempt failed: …").
    for (const auto& e : log.events()) {
        if (e.target == "pn_dev_station::nfc_reader") {
            seen.push_back(std::string(pn::log::level_name(e.level)) + " " + e.message);
        }
    }
    EXPECT_EQ(seen, c.expected_log);
}

// The re-install's error in card_stage_reinstall_fails. It shows in the ERROR log line and in the
// failed re-install step, while the FAILURE step keeps the attempt's own error.
const std::string kProfileMissing = "C7E3 profile not found in dev_profiles.toml";

// In the two-attempt rows the second result is final whatever it is: a second server failure or
// failed report is not retried again.
INSTANTIATE_TEST_SUITE_P(
    Rows, RetryPolicyTest,
    ::testing::Values(
        PolicyCase{"first_succeeds",
                   {report(true)},
                   std::nullopt,
                   {},
                   {"# Read Key Fob ID", "attempt 1 ...", "# SUCCESS [done]"},
                   "report ok",
                   0},
        PolicyCase{"server_stage_then_success",
                   {server_failure("generate container: HTTP 500: boom"), report(true)},
                   std::nullopt,
                   {"WARN Attempt failed: generate container: HTTP 500: boom — VOPA/server stage",
                    "WARN Provisioning failed at VOPA/server stage, retrying once"},
                   {"# Read Key Fob ID", "attempt 1 ...", "# Retry Provisioning (server stage)",
                    "attempt 2 ...", "# SUCCESS [done]"},
                   "report ok",
                   0},
        PolicyCase{"server_stage_twice",
                   {server_failure("parse: first"), server_failure("parse: second")},
                   std::nullopt,
                   {"WARN Attempt failed: parse: first — VOPA/server stage",
                    "WARN Provisioning failed at VOPA/server stage, retrying once"},
                   {"# Read Key Fob ID", "attempt 1 ...", "# Retry Provisioning (server stage)",
                    "attempt 2 ...", "# FAILURE: parse: second [failed: parse: second]"},
                   "error: parse: second",
                   0},
        PolicyCase{"card_stage_reinstall_then_success",
                   {card_failure("EA: card rejected"), report(true)},
                   std::nullopt,
                   {"WARN Attempt failed: EA: card rejected — qualifies for re-install retry",
                    "WARN Provisioning failed at card stage, will re-install and retry",
                    "INFO Re-install succeeded, retrying provisioning"},
                   {"# Read Key Fob ID", "attempt 1 ...", "# Re-install Applet",
                    "Re-install applet (card already provisioned) [done]", "# Retry Provisioning",
                    "attempt 2 ...", "# SUCCESS [done]"},
                   "report ok",
                   1},
        PolicyCase{
            "card_stage_reinstall_fails",
            {card_failure("INIT UPDATE failed: SW 6985")},
            kProfileMissing,
            {"WARN Attempt failed: INIT UPDATE failed: SW 6985 — qualifies for re-install "
             "retry",
             "WARN Provisioning failed at card stage, will re-install and retry",
             "ERROR Re-install failed: " + kProfileMissing},
            {"# Read Key Fob ID", "attempt 1 ...", "# Re-install Applet",
             "Re-install applet (card already provisioned) [failed: " + kProfileMissing + "]",
             "# FAILURE: INIT UPDATE failed: SW 6985 [failed: INIT UPDATE failed: SW 6985]"},
            "error: INIT UPDATE failed: SW 6985",
            1},
        PolicyCase{"unsuccessful_report_without_error",
                   {report(false)},
                   std::string("transport: gone"),
                   {"WARN Attempt failed at PAYLOAD_DELIVERY: ? — qualifies for re-install retry",
                    "WARN Provisioning failed at card stage, will re-install and retry",
                    "ERROR Re-install failed: transport: gone"},
                   {"# Read Key Fob ID", "attempt 1 ...", "# Re-install Applet",
                    "Re-install applet (card already provisioned) [failed: transport: gone]",
                    "# FAILURE: ? [failed: ?]"},
                   "report failed: ?",
                   1},
        PolicyCase{"unsuccessful_report_then_second_fails",
                   {report(false, "card rejected (PAYLOAD_DELIVERY)"), report(false, "second")},
                   std::nullopt,
                   {"WARN Attempt failed at PAYLOAD_DELIVERY: card rejected (PAYLOAD_DELIVERY) — "
                    "qualifies for re-install retry",
                    "WARN Provisioning failed at card stage, will re-install and retry",
                    "INFO Re-install succeeded, retrying provisioning"},
                   {"# Read Key Fob ID", "attempt 1 ...", "# Re-install Applet",
                    "Re-install applet (card already provisioned) [done]", "# Retry Provisioning",
                    "attempt 2 ...", "# FAILURE: second [failed: second]"},
                   "report failed: second",
                   1}),
    [](const auto& row) { return std::string(row.param.name); });

// The second count_card inside the attempt makes this job's generation stale, and its callback
// replaces the step list as a newer job would. The card failure, which would otherwise lead to a
// re-install, is returned as it is.
TEST(Supersession, NoReinstallNoEntriesAfterANewerFob) {
    // A newer fob is detected while attempt 1 runs: the job re-installs nothing, starts no
    // second attempt and leaves the step list as the newer job has it.
    StationContext context;
    context.steps = make_step_list();
    auto counter = std::make_shared<RunCounter>();
    // count_card runs its callback with the new generation and returns that generation; here the
    // callback does nothing.
    const auto generation = counter->count_card([](std::uint64_t) {});
    int reinstalls = 0;
    ProvisionOps ops;
    ops.attempt = [&](std::string_view, const StationContext& ctx, const AttemptOptions&) {
        counter->count_card([&](std::uint64_t) {
            clear_steps(*ctx.steps);
            push_heading(*ctx.steps, "newer fob");
        });
        return card_failure("PN SELECT: transport I/O error: gone");
    };
    ops.reinstall = [&](std::string_view,
                        const AttemptOptions&) -> std::expected<void, std::string> {
        ++reinstalls;
        return {};
    };
    AttemptOptions options;
    // provision_fob asks this before acting on a failed attempt. It turns true once a later card
    // has been counted.
    options.superseded = [&] { return !counter->is_current(generation); };

    const auto result = provision_fob("r", context, options, ops);

    EXPECT_EQ(describe(result), "error: PN SELECT: transport I/O error: gone");
    EXPECT_EQ(reinstalls, 0);
    EXPECT_EQ(describe_steps(*context.steps), std::vector<std::string>{"# newer fob"});
}

// Two counted cards leave generation 1 as the current one. The FobJob fields, by position, are:
// sender, reader, slot (none), counter, generation, provision mode, PC/SC API and operations.
TEST(Delivery, OnlyTheNewestJobsMessageReachesTheWindow) {
    // Generations 0 and 1 after two cards: only the job of generation 1 delivers; after retire()
    // (shutdown) none does.
    auto [tx, rx] = transport::make_channel<UiMessage>();
    auto counter = std::make_shared<RunCounter>();
    counter->count_card([](std::uint64_t) {});
    counter->count_card([](std::uint64_t) {});
    FobJob old_job{tx, "r", nullptr, counter, 0, false, nullptr, nullptr};
    FobJob new_job{tx, "r", nullptr, counter, 1, false, nullptr, nullptr};
    EXPECT_FALSE(deliver_job_message(old_job, UiMessage::error("old")));
    EXPECT_TRUE(deliver_job_message(new_job, UiMessage::error("new")));
    // After retire, even the job of the newest generation delivers nothing.
    counter->retire();
    EXPECT_FALSE(deliver_job_message(new_job, UiMessage::error("after shutdown")));
    // Exactly one message arrived, the newest job's. The stale and post-shutdown ones were
    // dropped, not queued.
    auto first = rx.try_recv();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(std::get<UiMessage::Error>(first->value).text, "new");
    EXPECT_FALSE(rx.try_recv().has_value());
}

// The receiver is destroyed in the inner scope, so the window is gone. Delivery reports false
// rather than failing the job.
TEST(Delivery, ClosedWindowIsIgnored) {
    auto [tx, rx] = transport::make_channel<UiMessage>();
    { auto gone = std::move(rx); }
    auto counter = std::make_shared<RunCounter>();
    counter->count_card([](std::uint64_t) {});
    FobJob job{tx, "r", nullptr, counter, 0, false, nullptr, nullptr};
    EXPECT_FALSE(deliver_job_message(job, UiMessage::fob_removed()));
}

// The slot holds a context, so the job runs provision mode and reaches the throwing attempt.
TEST(JobBody, ProvisionFailureThatWouldEndTheThreadBecomesTheResult) {
    // An attempt that throws: the job still delivers one ProvisionFinished with
    // "Provision thread panicked" and writes no closing entry.
    auto [tx, rx] = transport::make_channel<UiMessage>();
    auto slot = std::make_shared<StationContextSlot>();
    StationContext context;
    context.steps = make_step_list();
    slot->publish(context);
    auto counter = std::make_shared<RunCounter>();
    counter->count_card([](std::uint64_t) {});
    auto ops = std::make_shared<ProvisionOps>();
    ops->attempt = [](std::string_view, const StationContext&,
                      const AttemptOptions&) -> AttemptResult { throw std::runtime_error("boom"); };
    ops->reinstall = [](std::string_view,
                        const AttemptOptions&) -> std::expected<void, std::string> { return {}; };
    // run_fob_job catches the exception and turns it into the result. The step list keeps only the
    // heading written before the attempt, with no FAILURE entry.
    run_fob_job(FobJob{tx, "r", slot, counter, 0, true, transport::system_pcsc_api(), ops});
    auto message = rx.try_recv();
    ASSERT_TRUE(message.has_value());
    auto& finished = std::get<UiMessage::ProvisionFinished>(message->value);
    ASSERT_FALSE(finished.result->has_value());
    EXPECT_EQ(finished.result->error().message, "Provision thread panicked");
    EXPECT_EQ(describe_steps(*context.steps), std::vector<std::string>{"# Read Key Fob ID"});
    EXPECT_FALSE(rx.try_recv().has_value());
}

// The job was made with provision mode on, but the slot was never published. It falls back to read
// mode and never calls the attempt.
TEST(JobBody, EmptiedSlotRunsReadMode) {
    // provision_mode was true at detection but the slot is empty now: read mode, whose connect
    // fails on a reader that does not exist.
    auto [tx, rx] = transport::make_channel<UiMessage>();
    auto slot = std::make_shared<StationContextSlot>();
    auto counter = std::make_shared<RunCounter>();
    counter->count_card([](std::uint64_t) {});
    auto ops = std::make_shared<ProvisionOps>();
    bool attempted = false;
    ops->attempt = [&](std::string_view, const StationContext&, const AttemptOptions&) {
        attempted = true;
        return report(true);
    };
    // The system PC/SC API cannot connect to a reader of this name, so read mode ends in a
    // ReaderUpdate whose Error text starts with "connect: ".
    run_fob_job(
        FobJob{tx, "no such reader", slot, counter, 0, true, transport::system_pcsc_api(), ops});
    EXPECT_FALSE(attempted);
    auto message = rx.try_recv();
    ASSERT_TRUE(message.has_value());
    const auto& update = std::get<UiMessage::ReaderUpdate>(message->value);
    ASSERT_TRUE(std::holds_alternative<ReaderState::Error>(update.state->value));
    EXPECT_THAT(std::get<ReaderState::Error>(update.state->value).text,
                ::testing::StartsWith("connect: "));
}

}  // namespace
}  // namespace pn::station

namespace pn::station {
namespace {

// Read mode over a scripted reader: the INITIALIZE UPDATE answer must hold 32 data bytes.
struct ReadModeCase {
    // answer_length counts the INITIALIZE UPDATE data bytes before the 90 00 status word.
    // expect_read says whether a full FobRead report should come back.
    const char* name;
    std::size_t answer_length;
    bool expect_read;
};

class ReadModeAnswerTest : public ::testing::TestWithParam<ReadModeCase> {};

TEST_P(ReadModeAnswerTest, ThirtyTwoBytesNeededForAReport) {
    const auto& c = GetParam();
    auto fake = std::make_shared<transport::testing::FakePcsc>();
    using Reply = transport::testing::FakePcsc::TransmitReply;
    // Each data byte equals its index, so every report field can be traced to its place. Index 10
    // gives key_version 10, 11 the SCP id, 12 its i parameter, 13 to 20 the card challenge 0d…14,
    // and 29 to 31 the sequence counter 1d1e1f. With 31 bytes, index 31 is missing.
    bytes::Bytes init(c.answer_length);
    for (std::size_t i = 0; i < init.size(); ++i) {
        init[i] = static_cast<std::uint8_t>(i);
    }
    init.push_back(0x90);
    init.push_back(0x00);
    // The fake answers transmits in this order. The two 6A 88 answers leave qzt as "<unknown>",
    // and the test expects chip_id to fall back to the UID.
    fake->transmit_replies = {
        Reply{transport::pcsc::kSuccess, {0x04, 0x11, 0x22, 0x33, 0x90, 0x00}},  // UID
        Reply{transport::pcsc::kSuccess, {0x90, 0x00}},                          // SELECT ISD
        Reply{transport::pcsc::kSuccess, {0x6A, 0x88}},                          // QZT id
        Reply{transport::pcsc::kSuccess, {0x6A, 0x88}},                          // chip id
        Reply{transport::pcsc::kSuccess, {0x04, 0x11, 0x22, 0x33, 0x90, 0x00}},  // UID again
        Reply{transport::pcsc::kSuccess, init},  // INITIALIZE UPDATE
    };
    const ReaderState state = read_fob("Reader 7", fake);
    // A short or empty answer still identifies the fob: the state holds the reader name and the
    // UID as hex, with no report.
    if (!c.expect_read) {
        ASSERT_TRUE(std::holds_alternative<ReaderState::FobIdentified>(state.value));
        const auto& identified = std::get<ReaderState::FobIdentified>(state.value);
        EXPECT_EQ(identified.reader_name, "Reader 7");
        EXPECT_EQ(identified.uid, "04112233");
        return;
    }
    ASSERT_TRUE(std::holds_alternative<ReaderState::FobRead>(state.value));
    const auto& r = std::get<ReaderState::FobRead>(state.value).report;
    EXPECT_EQ(r.uid, "04112233");
    EXPECT_EQ(r.chip_id, "04112233");
    EXPECT_EQ(r.qzt, "<unknown>");
    EXPECT_EQ(r.key_version, 10);
    EXPECT_EQ(r.scp_id, 11);
    EXPECT_EQ(r.scp_i, 12);
    EXPECT_EQ(r.card_challenge, "0d0e0f1011121314");
    EXPECT_EQ(r.sequence_counter, "1d1e1f");
    // Only the length is checked: 16 hex characters, that is 8 bytes.
    EXPECT_EQ(r.host_challenge.size(), 16u);
    // The status text and the empty cryptogram and EXTERNAL AUTHENTICATE fields show that
    // authentication was not attempted. The six transmits checked below match the six scripted
    // replies.
    EXPECT_EQ(r.auth_status, "No keys for QZT ID FFFF");
    EXPECT_EQ(r.card_cryptogram, "");
    EXPECT_EQ(r.external_auth, "");
    EXPECT_EQ(fake->transmitted.size(), 6u);  // no EXTERNAL AUTHENTICATE
}

// Thirty-one and thirty-two bytes sit on either side of the limit; an empty answer is checked too.
INSTANTIATE_TEST_SUITE_P(Rows, ReadModeAnswerTest,
                         ::testing::Values(ReadModeCase{"thirty_one_bytes", 31, false},
                                           ReadModeCase{"thirty_two_bytes", 32, true},
                                           ReadModeCase{"empty", 0, false}),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace pn::station
