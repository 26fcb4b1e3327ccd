// The dispatch loop with fake jobs: what the window receives for each reader event, the card
// counter, the supersession rule, a job thread that cannot be started, and waiting for the jobs
// at shutdown.
#include "pn/station/dispatch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/keyservice_logs.hpp"

namespace pn::station {
namespace {

using transport::ReaderEvent;

// Turns a window message into a short text so tests can compare whole message sequences as string
// vectors. ReaderUpdate states other than NoReaders and Error all become "ReaderUpdate(other)".
// ProvisionFinished shows the report's stage on success or the error message on failure.
std::string describe(const UiMessage& m) {
    struct Visitor {
        std::string operator()(const UiMessage::FobDetected&) const { return "FobDetected"; }
        std::string operator()(const UiMessage::FobRemoved&) const { return "FobRemoved"; }
        std::string operator()(const UiMessage::Error& e) const { return "Error(" + e.text + ")"; }
        std::string operator()(const UiMessage::ReaderUpdate& u) const {
            if (std::holds_alternative<ReaderState::NoReaders>(u.state->value)) {
                return "ReaderUpdate(NoReaders)";
            }
            if (const auto* e = std::get_if<ReaderState::Error>(&u.state->value)) {
                return "ReaderUpdate(Error(" + e->text + "))";
            }
            return "ReaderUpdate(other)";
        }
        std::string operator()(const UiMessage::ProvisionFinished& f) const {
            return "ProvisionFinished(" +
                   (f.result->has_value() ? (*f.result)->stage : f.result->error().message) + ")";
        }
    };
    return std::visit(Visitor{}, m.value);
}

// Takes messages until recv yields none. Every call here comes after the dispatcher, and any job
// it started, has ended.
std::vector<std::string> drain(UiReceiver& rx) {
    std::vector<std::string> out;
    while (auto m = rx.recv()) {
        out.push_back(describe(*m));
    }
    return out;
}

// Holds the test's ends of both channels and a Dispatcher wired to a fresh counter, context slot
// and job registry, the system PC/SC API and run_fob_job. Tests replace job_body or jobs before
// moving the dispatcher into the loop.
struct Rig {
    transport::Sender<ReaderEvent> events_tx;
    UiReceiver ui_rx;
    Dispatcher dispatcher;

    static Rig make() {
        auto [etx, erx] = transport::make_channel<ReaderEvent>();
        auto [utx, urx] = transport::make_channel<UiMessage>();
        Dispatcher d{std::move(erx),
                     std::move(utx),
                     std::make_shared<RunCounter>(),
                     std::make_shared<StationContextSlot>(),
                     std::make_shared<JobRegistry>(),
                     transport::system_pcsc_api(),
                     run_fob_job};
        return Rig{std::move(etx), std::move(urx), std::move(d)};
    }
};

TEST(Dispatch, EventsBecomeWindowMessages) {
    // NoReaders, CardRemoved and Error(T) pass through as messages; CardRemoved does not count.
    auto rig = Rig::make();
    // The dispatcher is moved into the loop below, so the counter is kept through this shared_ptr
    // copy to stay readable afterwards.
    auto counter = rig.dispatcher.run_counter;
    rig.events_tx.send(ReaderEvent::no_readers());
    rig.events_tx.send(ReaderEvent::card_removed());
    rig.events_tx.send(ReaderEvent::error("PC/SC service error: gone"));
    { auto done = std::move(rig.events_tx); }
    // The scoped move above drops the only event sender, so the loop reaches the end of its input
    // and this call returns after the three queued events.
    dispatch_reader_events(std::move(rig.dispatcher));
    EXPECT_EQ(drain(rig.ui_rx), (std::vector<std::string>{"ReaderUpdate(NoReaders)", "FobRemoved",
                                                          "Error(PC/SC service error: gone)"}));
    // Zero because no card_present event was sent; removal and errors leave the counter alone.
    EXPECT_EQ(counter->value(), 0u);
}

TEST(Dispatch, TwoCardsInQuickSuccessionOnlyTheSecondResultIsDelivered) {
    // The first job's result is ready only after the second card was detected: it is dropped;
    // generations 0 and 1, the counter ends at 2, the jobs see the mode of their detection.
    auto rig = Rig::make();
    auto counter = rig.dispatcher.run_counter;
    auto jobs = rig.dispatcher.jobs;
    // The first job blocks on this shared future until the test has seen both FobDetected
    // messages. This forces its result to be delivered after the second card was counted.
    std::promise<void> second_detected;
    auto second_detected_future = second_detected.get_future().share();
    std::mutex seen_mutex;
    std::vector<std::pair<std::uint64_t, bool>> seen;
    // Each job records its generation and mode under the mutex, since the two jobs run on separate
    // threads.
    rig.dispatcher.job_body = [&, second_detected_future](FobJob job) {
        {
            const std::lock_guard lock(seen_mutex);
            seen.emplace_back(job.generation, job.provision_mode);
        }
        if (job.generation == 0) {
            second_detected_future.wait();
        }
        ProvisionReport report;
        report.stage = job.generation == 0 ? "first" : "second";
        // When generation 0 gets here, generation 1 already exists, so its result is the one the
        // test expects to be dropped.
        deliver_job_message(job, UiMessage::provision_finished(std::move(report)));
    };
    StationContext context;
    // Publishing a context before any card is what gives both jobs provision_mode true;
    // CardBeforeConnectRunsReadMode shows the case without it.
    rig.dispatcher.shared_context->publish(context);

    // The loop runs on its own thread here because the test must read window messages while events
    // are still being handled.
    std::thread dispatch(dispatch_reader_events, std::move(rig.dispatcher));
    rig.events_tx.send(ReaderEvent::card_present("Reader A"));
    rig.events_tx.send(ReaderEvent::card_present("Reader A"));
    // Wait until the dispatcher has counted and announced both cards.
    std::vector<std::string> received;
    while (received.size() < 2) {
        auto m = rig.ui_rx.recv();
        ASSERT_TRUE(m.has_value());
        received.push_back(describe(*m));
    }
    // Released only after both announcements were read, so the first job cannot finish before the
    // second card was counted.
    second_detected.set_value();
    { auto done = std::move(rig.events_tx); }
    // The dispatch thread is joined first, then the job threads, so every sender of the window
    // channel is gone before the remaining messages are drained.
    dispatch.join();
    jobs->join_all();
    for (const auto& m : drain(rig.ui_rx)) {
        received.push_back(m);
    }
    EXPECT_EQ(received, (std::vector<std::string>{"FobDetected", "FobDetected",
                                                  "ProvisionFinished(second)"}));
    EXPECT_EQ(counter->value(), 2u);
    // Sorted because the two job threads may record in either order.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::pair<std::uint64_t, bool>>{{0, true}, {1, true}}));
}

TEST(Dispatch, CardBeforeConnectRunsReadMode) {
    auto rig = Rig::make();
    auto jobs = rig.dispatcher.jobs;
    // Stays empty if no job ran, so the comparison also checks that a job started at all.
    std::optional<bool> mode;
    rig.dispatcher.job_body = [&](FobJob job) { mode = job.provision_mode; };
    rig.events_tx.send(ReaderEvent::card_present("Reader A"));
    { auto done = std::move(rig.events_tx); }
    dispatch_reader_events(std::move(rig.dispatcher));
    jobs->join_all();
    // No context was published, so the job is started with provision_mode false.
    EXPECT_EQ(mode, std::optional<bool>(false));
}

TEST(Dispatch, JobThreadThatCannotStartIsReportedAndTheLoopGoesOn) {
    // The system refuses the thread: the window gets FobDetected, then the error text, which is
    // also logged at ERROR, and the next event is still handled.
    const testing::CapturedLog log;
    auto rig = Rig::make();
    // The thread factory throws the system_error that std::thread reports when the system refuses
    // a thread, so spawning fails before the job body can run.
    rig.dispatcher.jobs = std::make_shared<JobRegistry>([](std::function<void()>) -> std::thread {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "pthread_create");
    });
    bool ran = false;
    rig.dispatcher.job_body = [&](FobJob) { ran = true; };
    rig.events_tx.send(ReaderEvent::card_present("Reader A"));
    rig.events_tx.send(ReaderEvent::card_removed());
    { auto done = std::move(rig.events_tx); }
    dispatch_reader_events(std::move(rig.dispatcher));
    const auto received = drain(rig.ui_rx);
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[0], "FobDetected");
    // Only a prefix is checked because the rest of the text comes from the system_error's message.
    EXPECT_THAT(received[1], ::testing::StartsWith("Error(failed to spawn thread: pthread_create"));
    EXPECT_EQ(received[2], "FobRemoved");
    EXPECT_FALSE(ran);
    std::vector<std::string> errors;
    // Every ERROR event must carry the nfc_reader target and, wrapped as Error(...), match the
    // window's text; the final comparison allows exactly one.
    for (const auto& e : log.events()) {
        if (e.level == pn::log::Level::Error) {
            EXPECT_EQ(e.target, "pn_dev_station::nfc_reader");
            errors.push_back("Error(" + e.message + ")");
        }
    }
    EXPECT_EQ(errors, std::vector<std::string>{received[1]});
}

TEST(Dispatch, ClosedWindowStillCountsAndStartsJobs) {
    auto rig = Rig::make();
    auto counter = rig.dispatcher.run_counter;
    auto jobs = rig.dispatcher.jobs;
    { auto gone = std::move(rig.ui_rx); }
    std::atomic<int> started{0};
    rig.dispatcher.job_body = [&](FobJob) { ++started; };
    rig.events_tx.send(ReaderEvent::card_present("A"));
    rig.events_tx.send(ReaderEvent::error("x"));
    rig.events_tx.send(ReaderEvent::card_present("A"));
    { auto done = std::move(rig.events_tx); }
    dispatch_reader_events(std::move(rig.dispatcher));
    jobs->join_all();
    // Two card_present events give a count of 2; the error event between them adds nothing.
    EXPECT_EQ(counter->value(), 2u);
    EXPECT_EQ(started.load(), 2);
}

TEST(Shutdown, WaitsForRunningJobsAndMakesThemStale) {
    // A job that runs until it is no longer current: shutdown_jobs retires the counter, the job
    // ends, and shutdown_jobs returns only after it has; later spawns are refused.
    auto counter = std::make_shared<RunCounter>();
    JobRegistry jobs;
    // Counts one card with a callback that does nothing and keeps the generation it returns.
    const auto generation = counter->count_card([](std::uint64_t) {});
    std::atomic<bool> ended{false};
    std::promise<void> started;
    ASSERT_TRUE(jobs.spawn([&] {
        started.set_value();
        // The job spins until its generation stops being current; no further card is counted, so
        // only shutdown_jobs can end it.
        while (counter->is_current(generation)) {
            std::this_thread::yield();
        }
        ended = true;
    }));
    // Waiting for the start makes running() reliably 1 before shutdown.
    started.get_future().wait();
    EXPECT_EQ(jobs.running(), 1u);
    // This returns only if shutdown_jobs retires the counter before waiting; otherwise the job
    // above would spin forever.
    shutdown_jobs(*counter, jobs);
    EXPECT_TRUE(ended.load());
    EXPECT_EQ(jobs.running(), 0u);
    const auto refused = jobs.spawn([] {});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "failed to spawn thread: shutting down");
}

TEST(Shutdown, FinishedJobsAreJoinedAsNewOnesStart) {
    JobRegistry jobs;
    // Fifty short jobs; after join_all none may still be counted as running.
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(jobs.spawn([] {}));
    }
    jobs.join_all();
    EXPECT_EQ(jobs.running(), 0u);
}

TEST(RunCounterRace, AStaleResultNeverFollowsTheNewerCardsFobDetected) {
    // Many rounds of a job delivering while the dispatcher counts the next card: in the window's
    // order, the job's result either comes before the newer FobDetected or not at all.
    for (int round = 0; round < 300; ++round) {
        auto [tx, rx] = transport::make_channel<UiMessage>();
        auto counter = std::make_shared<RunCounter>();
        // The first card's callback sends FobDetected, so that message is always first in the
        // channel.
        const auto generation =
            counter->count_card([&](std::uint64_t) { tx.send(UiMessage::fob_detected()); });
        FobJob job{tx, "r", nullptr, counter, generation, false, nullptr, nullptr};
        // The job delivers its stale error while the main thread counts the next card; the
        // scheduler decides which gets there first.
        std::thread job_thread([&] { deliver_job_message(job, UiMessage::error("stale")); });
        // The second count's callback sends FobRemoved, which stands for the newer card's
        // announcement.
        counter->count_card([&](std::uint64_t) { tx.send(UiMessage::fob_removed()); });
        job_thread.join();
        std::vector<std::string> order;
        // try_recv rather than recv because tx is still alive in this scope.
        while (auto m = rx.try_recv()) {
            order.push_back(describe(*m));
        }
        // The only allowed orders: the stale error lands before the newer announcement or is
        // dropped, never after it.
        ASSERT_TRUE(order ==
                        (std::vector<std::string>{"FobDetected", "Error(stale)", "FobRemoved"}) ||
                    order == (std::vector<std::string>{"FobDetected", "FobRemoved"}))
            << "round " << round << ": " << ::testing::PrintToString(order);
    }
}

}  // namespace
}  // namespace pn::station
