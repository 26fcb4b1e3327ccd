#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "fake_pcsc.hpp"
#include "pn/transport/pcsc.hpp"

namespace pn::transport {

void PrintTo(const ReaderEvent& event, std::ostream* os) {
    *os << event.display();
}

namespace {

using testing::FakePcsc;
using Lines = std::vector<std::string>;

constexpr const char* kA = "Virtual PCD 00 00";
constexpr const char* kB = "Virtual PCD 00 01";
constexpr const char* kNoService = "The Smart card resource manager is not running";

class Monitor : public ::testing::Test {
  protected:
    Monitor() {
        auto [tx, rx] = make_channel<ReaderEvent>();
        tx_.emplace(std::move(tx));
        rx_.emplace(std::move(rx));
        fake->events = &*rx_;
        fake->stop = stop;
    }

    // Runs the monitor on this thread until the fake sets the stop flag.
    void run() {
        monitor_readers(std::move(*tx_), stop, fake);
        tx_.reset();
        fake->drain();
        EXPECT_FALSE(rx_->recv().has_value()) << "the monitor's end closes the channel";
    }

    std::shared_ptr<FakePcsc> fake = std::make_shared<FakePcsc>();
    StopFlag stop = std::make_shared<std::atomic<bool>>(false);

  private:
    std::optional<Sender<ReaderEvent>> tx_;
    std::optional<Receiver<ReaderEvent>> rx_;
};

TEST_F(Monitor, PassListsTwiceWaitsAndPausesOneSecondAfterATimeOut) {
    // One empty reader: list (size, then size + 256), a 100 ms status query from UNAWARE, and
    // after each time-out a 1 s pause and a rebuilt state. No events.
    fake->readers = {{kA}};
    fake->stop_at_sleep = 2;
    run();
    const Lines expected = {
        "establish 0",
        "list size",
        "list 275 ctx 1",
        "status 100 [Virtual PCD 00 00:0]",
        "list size",
        "list 275 ctx 1",
        "status 100 [Virtual PCD 00 00:12]",
        "sleep 1000",
        "list size",
        "list 275 ctx 1",
        "status 100 [Virtual PCD 00 00:0]",
        "list size",
        "list 275 ctx 1",
        "status 100 [Virtual PCD 00 00:12]",
        "sleep 1000",
        "release 1",
    };
    EXPECT_EQ(fake->timeline, expected);
}

TEST_F(Monitor, ContextFailuresAtStartAreRetriedUntilAReaderWithACardIsSeen) {
    // A service that is not running yet (no reader plugged in so far): each failed start sends
    // an Error and pauses 3 s; once a context is made the card is reported as usual.
    fake->stop_service();
    fake->at_sleep[2] = [&] {
        fake->start_service();
        fake->readers = {{kA}};
        fake->insert(kA);
    };
    fake->stop_at_sleep = 3;
    run();
    const std::string start_error = fmt::format("event Error(PC/SC context: {})", kNoService);
    const Lines expected = {"establish 0",
                            start_error,
                            "sleep 3000",
                            "establish 0",
                            start_error,
                            "sleep 3000",
                            "establish 0",
                            "list size",
                            "list 275 ctx 1",
                            "status 100 [Virtual PCD 00 00:0]",
                            "event CardPresent(Virtual PCD 00 00)",
                            "list size",
                            "list 275 ctx 1",
                            "status 100 [Virtual PCD 00 00:10022]",
                            "sleep 1000",
                            "release 1"};
    EXPECT_EQ(fake->timeline, expected);
}

TEST_F(Monitor, StopSetWhileWaitingForAFirstContextEndsTheThreadAfterOnePause) {
    // Nothing to release: no context was ever made.
    fake->stop_service();
    fake->stop_at_sleep = 1;
    run();
    const Lines expected = {
        "establish 0", fmt::format("event Error(PC/SC context: {})", kNoService), "sleep 3000"};
    EXPECT_EQ(fake->timeline, expected);
    EXPECT_TRUE(fake->released.empty());
}

TEST_F(Monitor, NoReadersIsReportedEveryTwoSeconds) {
    // No reader attached: NoReaders, 2 s pause, again; nothing else.
    fake->stop_at_sleep = 3;
    run();
    const Lines expected = {"event NoReaders", "sleep 2000",      "event NoReaders",
                            "sleep 2000",      "event NoReaders", "sleep 2000"};
    EXPECT_EQ(fake->events_and_sleeps(), expected);
}

TEST_F(Monitor, ReaderGoneBetweenTheTwoListingCallsCountsAsNoReaders) {
    // The second listing call finding no readers takes the no-readers path.
    fake->readers = {{kA}};
    fake->list_results = {pcsc::kSuccess, pcsc::kNoReadersAvailable};
    fake->stop_at_sleep = 1;
    run();
    EXPECT_EQ(fake->events_and_sleeps(), (Lines{"event NoReaders", "sleep 2000"}));
}

TEST_F(Monitor, CardPlacedIsReportedOnceAndItsRemovalOnce) {
    // A card on the only reader: one CardPresent, none while it stays, one CardRemoved.
    fake->readers = {{kA}};
    fake->at_sleep[2] = [&] { fake->insert(kA); };
    fake->at_sleep[6] = [&] { fake->remove(kA); };
    fake->stop_at_sleep = 9;
    run();
    EXPECT_EQ(fake->events_only(), (Lines{"CardPresent(Virtual PCD 00 00)", "CardRemoved"}));
}

TEST_F(Monitor, CardArrivingDuringTheWaitIsReportedWithoutAPause) {
    // A change inside the 100 ms wait is reported by that same query.
    fake->readers = {{kA}};
    fake->at_status[2] = [&] { fake->insert(kA); };
    fake->stop_at_sleep = 1;
    run();
    EXPECT_EQ(fake->events_and_sleeps(),
              (Lines{"event CardPresent(Virtual PCD 00 00)", "sleep 1000"}));
}

TEST_F(Monitor, OnlyTheFirstOfTwoCardsIsFollowedAndTheSecondFollowsInTheSameWalk) {
    // Two readers with cards: the first listed is reported; when it goes, the later one is
    // reported by the same walk.
    fake->readers = {{kA}, {kB}};
    fake->insert(kA);
    fake->insert(kB);
    fake->at_sleep[2] = [&] { fake->remove(kA); };
    fake->stop_at_sleep = 4;
    run();
    const Lines expected = {
        "event CardPresent(Virtual PCD 00 00)", "sleep 1000", "sleep 1000", "event CardRemoved",
        "event CardPresent(Virtual PCD 00 01)", "sleep 1000", "sleep 1000"};
    EXPECT_EQ(fake->events_and_sleeps(), expected);
}

TEST_F(Monitor, CardOnAnEarlierReaderIsReportedOneCycleAfterTheFollowedCardGoes) {
    // Following the card on the second reader; when it goes, the first reader's card comes
    // one pause later.
    fake->readers = {{kA}, {kB}};
    fake->insert(kB);
    fake->at_sleep[1] = [&] { fake->insert(kA); };
    fake->at_sleep[2] = [&] { fake->remove(kB); };
    fake->stop_at_sleep = 4;
    run();
    const Lines expected = {"event CardPresent(Virtual PCD 00 01)",
                            "sleep 1000",
                            "sleep 1000",
                            "event CardRemoved",
                            "sleep 1000",
                            "event CardPresent(Virtual PCD 00 00)",
                            "sleep 1000"};
    EXPECT_EQ(fake->events_and_sleeps(), expected);
}

TEST_F(Monitor, UnpluggingTheFollowedReaderReportsTheRemoval) {
    // The reader with the followed card disappears from the list: CardRemoved; the other
    // reader's card is then followed.
    fake->readers = {{kA}, {kB}};
    fake->insert(kA);
    fake->insert(kB);
    fake->at_sleep[1] = [&] { fake->unplug(kA); };
    fake->stop_at_sleep = 2;
    run();
    const Lines expected = {"event CardPresent(Virtual PCD 00 00)", "sleep 1000",
                            "event CardRemoved", "event CardPresent(Virtual PCD 00 01)",
                            "sleep 1000"};
    EXPECT_EQ(fake->events_and_sleeps(), expected);
}

TEST_F(Monitor, UnpluggingTheLastReaderReportsRemovalThenNoReaders) {
    // The only reader goes while its card is followed.
    fake->readers = {{kA}};
    fake->insert(kA);
    fake->at_sleep[1] = [&] { fake->unplug(kA); };
    fake->stop_at_sleep = 2;
    run();
    const Lines expected = {"event CardPresent(Virtual PCD 00 00)", "sleep 1000",
                            "event CardRemoved", "event NoReaders", "sleep 2000"};
    EXPECT_EQ(fake->events_and_sleeps(), expected);
}

TEST_F(Monitor, CardStayingThroughAListingFailureIsReportedTwice) {
    // A listing failure ends the tracking with CardRemoved and an Error, pauses 3 s, and the
    // card is reported again once listing works.
    fake->readers = {{kA}};
    fake->insert(kA);
    fake->at_sleep[1] = [&] { fake->list_results = {pcsc::kNoService}; };
    fake->stop_at_sleep = 4;
    run();
    const Lines expected = {"event CardPresent(Virtual PCD 00 00)",
                            "sleep 1000",
                            "event CardRemoved",
                            fmt::format("event Error(PC/SC service error: {})", kNoService),
                            "sleep 3000",
                            "event CardPresent(Virtual PCD 00 00)",
                            "sleep 1000",
                            "sleep 1000"};
    EXPECT_EQ(fake->events_and_sleeps(), expected);
}

TEST_F(Monitor, ServiceRestartIsFollowedWithAFreshContext) {
    // After a service failure the old context is released and a new one made; while the
    // service is down every attempt reports the same service error every 3 s without ending the
    // thread; once it is back the card is reported again.
    fake->readers = {{kA}};
    fake->insert(kA);
    fake->at_sleep[1] = [&] { fake->stop_service(); };
    fake->at_sleep[4] = [&] { fake->start_service(); };
    fake->stop_at_sleep = 6;
    run();
    const std::string service_error =
        fmt::format("event Error(PC/SC service error: {})", kNoService);
    const Lines expected = {"event CardPresent(Virtual PCD 00 00)",
                            "sleep 1000",  // status query failed
                            "event CardRemoved",
                            service_error,  // listing
                            "sleep 3000",
                            service_error,  // new context
                            "sleep 3000",
                            service_error,  // new context
                            "sleep 3000",
                            "event CardPresent(Virtual PCD 00 00)",
                            "sleep 1000",
                            "sleep 1000"};
    EXPECT_EQ(fake->events_and_sleeps(), expected);
    EXPECT_EQ(fake->released, (std::vector<PcscContext>{1, 2}));
    EXPECT_NE(std::find(fake->timeline.begin(), fake->timeline.end(), "list 275 ctx 2"),
              fake->timeline.end());
}

struct SwapRow {
    const char* name;
    friend void PrintTo(const SwapRow& row, std::ostream* os) { *os << row.name; }
    bool new_count;
    bool new_atr;
    bool in_use;
    Lines events;
};

class CardSwap : public Monitor, public ::testing::WithParamInterface<SwapRow> {};

TEST_P(CardSwap, AnotherCardOnTheFollowedReaderIsReportedAsRemovalAndArrival) {
    // A card exchanged within one pause shows as a new event count or a new ATR; a card that
    // only changed its in-use state is the same card.
    fake->readers = {{kA}};
    fake->insert(kA, {0x3B, 0x01});
    fake->at_sleep[2] = [&] {
        auto& r = fake->reader(kA);
        if (GetParam().new_count) {
            r.event_count += 2;
        }
        if (GetParam().new_atr) {
            r.atr = {0x3B, 0x02};
        }
        r.in_use = GetParam().in_use;
    };
    fake->stop_at_sleep = 6;
    run();
    EXPECT_EQ(fake->events_only(), GetParam().events);
}

INSTANTIATE_TEST_SUITE_P(
    Monitor, CardSwap,
    ::testing::Values(
        SwapRow{
            "new_event_count",
            true,
            false,
            false,
            {"CardPresent(Virtual PCD 00 00)", "CardRemoved", "CardPresent(Virtual PCD 00 00)"}},
        SwapRow{
            "new_atr",
            false,
            true,
            false,
            {"CardPresent(Virtual PCD 00 00)", "CardRemoved", "CardPresent(Virtual PCD 00 00)"}},
        SwapRow{"same_card_in_use", false, false, true, {"CardPresent(Virtual PCD 00 00)"}}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(Monitor, ReaderNameThatIsNotUtf8IsSkipped) {
    // Only names that are valid text are watched.
    fake->readers = {{"Bad \xC3\x28 reader"}, {kB}};
    fake->insert("Bad \xC3\x28 reader");
    fake->insert(kB);
    fake->stop_at_sleep = 1;
    run();
    EXPECT_EQ(fake->events_only(), Lines{"CardPresent(Virtual PCD 00 01)"});
    EXPECT_EQ(fake->timeline[3].rfind("status 100 [Virtual PCD 00 01:0]", 0), 0U);
}

TEST_F(Monitor, ReaderNameWithLettersBeyondAsciiIsWatchedUnderItsName) {
    // A UTF-8 name is reported byte for byte as the service lists it.
    const std::string name = "Lecteur \xC3\xA9tage 2 \xE8\xAA\xAD\xE5\x8F\x96 0";
    fake->readers = {{name}};
    fake->insert(name);
    fake->stop_at_sleep = 1;
    run();
    EXPECT_EQ(fake->events_only(), Lines{"CardPresent(" + name + ")"});
}

TEST_F(Monitor, StopSetDuringAPauseEndsTheThreadAfterThePause) {
    // The flag is read at the start of the next pass: nothing is listed after the pause.
    fake->readers = {{kA}};
    fake->list_results = {0x80100003};
    fake->stop_at_sleep = 1;
    run();
    ASSERT_GE(fake->timeline.size(), 2U);
    EXPECT_EQ(fake->timeline[fake->timeline.size() - 2], "sleep 3000");
    EXPECT_EQ(fake->timeline.back(), "release 1");
}

TEST(MonitorHandle, DestroyingTheHandleStopsAndJoinsTheNamedThread) {
    // The thread is called nfc-monitor; dropping the handle waits until it has released its
    // context, after which the channel is closed.
    auto fake = std::make_shared<FakePcsc>();
    fake->real_sleep = true;
    auto [tx, rx] = make_channel<ReaderEvent>();
    {
        auto handle = start_monitor(std::move(tx), fake);
        EXPECT_TRUE(handle.running());
        const auto first = rx.recv();
        ASSERT_TRUE(first.has_value());
        EXPECT_EQ(*first, ReaderEvent::no_readers());
        auto moved = std::move(handle);
    }
    EXPECT_EQ(fake->timeline.back(), "release 1");
    EXPECT_EQ(fake->thread_name, "nfc-monitor");
    while (rx.try_recv()) {
    }
    EXPECT_TRUE(rx.disconnected());
}

TEST(ReaderEvents, DisplayTheirVariantAndText) {
    // The display names the variant and shows its payload.
    EXPECT_EQ(ReaderEvent::no_readers().display(), "NoReaders");
    EXPECT_EQ(ReaderEvent::card_present("R").display(), "CardPresent(R)");
    EXPECT_EQ(ReaderEvent::card_removed().display(), "CardRemoved");
    EXPECT_EQ(ReaderEvent::error("e").display(), "Error(e)");
}

}  // namespace
}  // namespace pn::transport
