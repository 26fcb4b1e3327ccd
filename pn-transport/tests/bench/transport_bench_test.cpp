// The transport and the reader monitor against the real pcscd with the simulated fob.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <iostream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "pn/testing/fob_bench.hpp"
#include "pn/transport/pcsc.hpp"

// The process environment, copied below so the child gets its own socket variable and keeps every
// other one.
extern char** environ;

namespace pn::transport {

void PrintTo(const ReaderEvent& event, std::ostream* os) {
    *os << event.display();
}

namespace {

using namespace std::chrono_literals;
using pn::testing::FobBench;
using pn::testing::reader_name;

// Given as the only argument, this makes main run the child side instead of the tests.
constexpr const char* kChildFlag = "--monitor-without-readers";
const bytes::Bytes kIsdAid = {0xA0, 0x00, 0x00, 0x01, 0x51, 0x00, 0x00, 0x00};

// The next event within `timeout`, if any.
std::optional<ReaderEvent> next_event(Receiver<ReaderEvent>& rx,
                                      std::chrono::milliseconds timeout) {
    return rx.recv_for(timeout);
}

class TransportBench : public ::testing::Test {
  protected:
    // Both readers start empty and pcscd must have seen that within 2 s, so no test inherits a
    // card from another.
    void SetUp() override {
        bench_.emplace(FobBench::connect());
        bench().remove(0);
        bench().remove(1);
        ASSERT_TRUE(bench().wait_empty(0, 2s));
        ASSERT_TRUE(bench().wait_empty(1, 2s));
    }
    void TearDown() override {
        // bench_ is empty when SetUp stopped before it was filled, and cleanup is then skipped;
        // here the waits' results are ignored.
        if (bench_) {
            bench().remove(0);
            bench().remove(1);
            bench().wait_empty(0, 2s);
            bench().wait_empty(1, 2s);
        }
    }

    FobBench& bench() { return *bench_; }

    void insert_and_wait(int index, const nlohmann::json& card) {
        bench().insert(index, card);
        // The test only goes on once pcscd itself reports the card; otherwise it fails here.
        ASSERT_TRUE(bench().wait_present(index, 2s)) << "pcscd never saw the card";
    }

    PcscTransport open(int index) {
        auto t = PcscTransport::connect(reader_name(index));
        // EXPECT rather than ASSERT, as GoogleTest's ASSERT cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(t.has_value()) << t.error().display();
        return std::move(*t);
    }

    // The commands the card received, as hex.
    std::vector<std::string> received(int index) {
        std::vector<std::string> out;
        const auto log = bench().log(index);
        // The raw log is kept so a failed comparison can print it.
        last_log_ = log.dump();
        for (const auto& entry : log.at("entries")) {
            out.push_back(entry.at("cmd").get<std::string>());
        }
        return out;
    }

    std::string last_log_;

  private:
    std::optional<FobBench> bench_;
};

TEST_F(TransportBench, ConnectResetAndReadTheUid) {
    // A fob on the reader: connect, read its UID, cold-reset it and read the UID again.
    insert_and_wait(0, {{"fob", "fob-a"}});
    auto t = open(0);
    const auto uid = t.read_uid();
    ASSERT_TRUE(uid.has_value()) << uid.error().display();
    EXPECT_EQ(bytes::to_hex(*uid), pn::testing::test_fob("fob-a").at("uid").get<std::string>());
    ASSERT_TRUE(t.cold_reset().has_value());
    const auto again = t.read_uid();
    ASSERT_TRUE(again.has_value()) << again.error().display();
    EXPECT_EQ(*again, *uid);
    // Only the two UID reads reach the card's log; the cold reset adds no command entry.
    EXPECT_EQ(received(0), (std::vector<std::string>{"ffca000000", "ffca000000"})) << last_log_;
}

TEST_F(TransportBench, UidReadRejectedByTheCardNamesItsStatusWord) {
    // The card refusing the UID pseudo-command is a rejection with its status word.
    insert_and_wait(0, {{"fob", "fob-b"}, {"faults", {{"sw", {{"ffca", "6A81"}}}}}});
    auto t = open(0);
    const auto uid = t.read_uid();
    ASSERT_FALSE(uid.has_value());
    // The text carries the status word the fault script set for that command.
    EXPECT_EQ(uid.error().display(), "applet rejected command: UID read failed: 6A81");
}

TEST_F(TransportBench, ExchangesPassStatusWordsThroughUnchanged) {
    // Every status word is a successful exchange, sent once and returned as the card gave it.
    insert_and_wait(0, {{"fob", "fob-a"}});
    auto t = open(0);

    // For all three answers below, transmit succeeds and hands the status word to the caller to
    // judge.
    const auto isd = t.transmit(CommandApdu::select(kIsdAid));
    ASSERT_TRUE(isd.has_value()) << isd.error().display();
    EXPECT_TRUE(isd->sw.is_success());
    ASSERT_FALSE(isd->data.empty());
    EXPECT_EQ(isd->data.front(), 0x6F);

    const bytes::Bytes unknown_aid = {0xA0, 0x00, 0x00, 0x09, 0x99};
    const auto missing = t.transmit(CommandApdu::select(unknown_aid));
    ASSERT_TRUE(missing.has_value()) << missing.error().display();
    // 6A 82 is not in StatusWord's table, so it shows as unknown.
    EXPECT_EQ(missing->sw.display(), "6A 82 (unknown status word)");
    EXPECT_TRUE(missing->data.empty());

    // Faults can change on an open session; from here the card answers select with 6A80.
    bench().set_faults(0, {{"sw", {{"a4", "6A80"}}}});
    const auto refused = t.transmit(CommandApdu::select(kIsdAid));
    ASSERT_TRUE(refused.has_value()) << refused.error().display();
    EXPECT_EQ(refused->sw.meaning(), StatusWord::Meaning::IncorrectDataField);

    // Each select reached the card exactly once, so no status word caused a resend.
    const auto commands = received(0);
    EXPECT_EQ(commands,
              (std::vector<std::string>{"00a4040008a00000015100000000", "00a4040005a00000099900",
                                        "00a4040008a00000015100000000"}));
}

TEST_F(TransportBench, OneByteAnswersFailAfterThreeTries) {
    // A card answering a single byte is asked three times, then the exchange fails.
    insert_and_wait(0, {{"fob", "fob-a"}, {"faults", {{"short_response", true}}}});
    auto t = open(0);
    const auto r = t.transmit(CommandApdu::select(kIsdAid));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(),
              "transport I/O error: invalid response: response shorter than 2 bytes");
    // The same command reaches the card exactly three times.
    EXPECT_EQ(received(0), std::vector<std::string>(3, "00a4040008a00000015100000000"));
}

TEST_F(TransportBench, ConnectingToAnEmptyReaderFailsWithTheServiceCode) {
    // No card on the reader: connect fails with the code pcscd gives, and leaves nothing open.
    const auto t = PcscTransport::connect(reader_name(1));
    ASSERT_FALSE(t.has_value());
    // Reader 1 was emptied in SetUp, so connect meets no card.
    EXPECT_EQ(t.error().display(), "PC/SC service error: connect: 0x8010000C");
}

TEST_F(TransportBench, MonitorReportsAFobArrivingAndLeaving) {
    // One CardPresent with the reader's name; card I/O and a reset on it cause no event; taking
    // it away gives one CardRemoved.
    auto [tx, rx] = make_channel<ReaderEvent>();
    // The monitor sends events into tx; the test reads them from rx with timeouts.
    auto monitor = start_monitor(std::move(tx));
    // Both readers are empty after SetUp, so 1.5 s must pass with no event.
    EXPECT_FALSE(next_event(rx, 1500ms).has_value()) << "readers without cards are quiet";

    bench().insert(0, {{"fob", "fob-a"}});
    const auto present = next_event(rx, 2500ms);
    ASSERT_TRUE(present.has_value());
    EXPECT_EQ(*present, ReaderEvent::card_present(reader_name(0)));

    {
        auto t = open(0);
        ASSERT_TRUE(t.read_uid().has_value());
        ASSERT_TRUE(t.cold_reset().has_value());
        ASSERT_TRUE(t.read_uid().has_value());
    }
    EXPECT_FALSE(next_event(rx, 2500ms).has_value()) << "the same card stays";

    bench().remove(0);
    const auto removed = next_event(rx, 2500ms);
    ASSERT_TRUE(removed.has_value());
    EXPECT_EQ(*removed, ReaderEvent::card_removed());
    // After the single CardRemoved, nothing else follows.
    EXPECT_FALSE(next_event(rx, 1500ms).has_value());
}

TEST_F(TransportBench, MonitorReportsASwappedFobAsRemovalThenArrival) {
    // Another fob put in place of the followed one within one pause is reported as the first
    // one leaving and a new one arriving.
    auto [tx, rx] = make_channel<ReaderEvent>();
    auto monitor = start_monitor(std::move(tx));
    bench().insert(0, {{"fob", "fob-a"}});
    const auto present = next_event(rx, 2500ms);
    ASSERT_TRUE(present.has_value());
    EXPECT_EQ(*present, ReaderEvent::card_present(reader_name(0)));
    // A quiet 1.2 s lets the monitor settle on the present card before the swap.
    const auto quiet = next_event(rx, 1200ms);
    EXPECT_FALSE(quiet.has_value()) << quiet->display();

    bench().remove(0);
    // pcscd must see the empty reader, within 800 ms, before the second fob goes in.
    ASSERT_TRUE(bench().wait_empty(0, 800ms));
    bench().insert(0, {{"fob", "fob-b"}, {"atr", "3b8180018080"}});

    const auto removed = next_event(rx, 2500ms);
    ASSERT_TRUE(removed.has_value());
    EXPECT_EQ(*removed, ReaderEvent::card_removed());
    const auto arrived = next_event(rx, 2500ms);
    ASSERT_TRUE(arrived.has_value());
    EXPECT_EQ(*arrived, ReaderEvent::card_present(reader_name(0)));

    auto t = open(0);
    const auto uid = t.read_uid();
    ASSERT_TRUE(uid.has_value());
    // Reading fob-b's UID shows the reported arrival is the new card.
    EXPECT_EQ(bytes::to_hex(*uid), pn::testing::test_fob("fob-b").at("uid").get<std::string>());
}

TEST_F(TransportBench, MonitorReportsServiceFailureAndRecovers) {
    // pcscd stopping: CardRemoved, then "PC/SC service error: " errors; once it is back the
    // monitor works again with a new context and reports the card anew.
    auto [tx, rx] = make_channel<ReaderEvent>();
    auto monitor = start_monitor(std::move(tx));
    bench().insert(0, {{"fob", "fob-a"}});
    const auto present = next_event(rx, 2500ms);
    ASSERT_TRUE(present.has_value());
    EXPECT_EQ(*present, ReaderEvent::card_present(reader_name(0)));

    bench().stop_pcscd();
    // Losing the service shows first as the card leaving.
    const auto removed = next_event(rx, 3000ms);
    ASSERT_TRUE(removed.has_value());
    EXPECT_EQ(*removed, ReaderEvent::card_removed());
    const auto error = next_event(rx, 1000ms);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), ReaderEvent::Kind::Error);
    EXPECT_TRUE(error->text().starts_with("PC/SC service error: ")) << error->text();
    // Errors keep coming, each within 4 s, while pcscd is down.
    const auto still_down = next_event(rx, 4000ms);
    ASSERT_TRUE(still_down.has_value());
    EXPECT_EQ(still_down->kind(), ReaderEvent::Kind::Error) << still_down->display();

    bench().start_pcscd();
    std::optional<ReaderEvent> back;
    // Up to four events are read, each within 4 s; leftover errors are allowed, and any other kind
    // fails the test.
    for (int i = 0; i < 4 && !back; ++i) {
        auto event = next_event(rx, 4000ms);
        ASSERT_TRUE(event.has_value()) << "the monitor never came back";
        if (event->kind() == ReaderEvent::Kind::CardPresent) {
            back = event;
        } else {
            EXPECT_EQ(event->kind(), ReaderEvent::Kind::Error) << event->display();
        }
    }
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, ReaderEvent::card_present(reader_name(0)));
}

// Runs this program again with the empty service's socket: pcsc-lite reads the variable once
// per process.
TEST_F(TransportBench, MonitorWithoutReadersReportsNoReaders) {
    // A service without readers: NoReaders, and again after the 2 s pause, nothing else.
    const std::string socket = bench().empty_service_socket();
    // The child's environment is this one without any PCSCLITE_CSOCK_NAME, plus that variable set
    // to the empty service's socket.
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) {
        // 20 is the length of the prefix "PCSCLITE_CSOCK_NAME=", equals sign included.
        if (std::strncmp(*e, "PCSCLITE_CSOCK_NAME=", 20) != 0) {
            env_strings.emplace_back(*e);
        }
    }
    env_strings.push_back("PCSCLITE_CSOCK_NAME=" + socket);
    std::vector<char*> envp;
    for (auto& s : env_strings) {
        // envp points into env_strings, which is not changed afterwards, so the pointers stay
        // valid through posix_spawn.
        envp.push_back(s.data());
    }
    envp.push_back(nullptr);

    std::array<int, 2> out{};
    // The child's standard output is redirected into this pipe.
    ASSERT_EQ(::pipe(out.data()), 0);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    ::posix_spawn_file_actions_addclose(&actions, out[0]);
    // On Linux, /proc/self/exe is this same test binary, started again with the child flag.
    std::string self = "/proc/self/exe";
    std::string flag = kChildFlag;
    std::array<char*, 3> argv = {self.data(), flag.data(), nullptr};
    pid_t pid = 0;
    const int spawned =
        ::posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ASSERT_EQ(spawned, 0);

    // The parent closed its write end, so the read loop ends at EOF once the child exits.
    std::string output;
    std::array<char, 256> chunk{};
    ssize_t n = 0;
    while ((n = ::read(out[0], chunk.data(), chunk.size())) > 0) {
        output.append(chunk.data(), static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    // The child is reaped only after all its output is read, so a full pipe cannot leave it
    // blocked.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    // Exactly two NoReaders lines: one at the start and one after the 2 s pause, within the
    // child's 3.5 s.
    EXPECT_EQ(output, "NoReaders\nNoReaders\n");
    EXPECT_EQ(WEXITSTATUS(status), 0) << output;
}

// The child's side: the events of the first 3.5 s, one per line.
int monitor_without_readers() {
    auto [tx, rx] = make_channel<ReaderEvent>();
    auto monitor = start_monitor(std::move(tx));
    const auto until = std::chrono::steady_clock::now() + 3500ms;
    int count = 0;
    bool only_no_readers = true;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        // Each wait uses only the time left to the deadline, so the loop ends on time however many
        // events arrive.
        if (left <= 0ms) {
            break;
        }
        const auto event = rx.recv_for(left);
        // A timed-out wait goes round again, and the deadline check then ends the loop.
        if (!event) {
            continue;
        }
        std::cout << event->display() << '\n';
        ++count;
        only_no_readers = only_no_readers && event->kind() == ReaderEvent::Kind::NoReaders;
    }
    std::cout.flush();
    // Exit status 0 only for exactly two events, all of them NoReaders.
    return count == 2 && only_no_readers ? 0 : 1;
}

}  // namespace
}  // namespace pn::transport

// With the child flag, GoogleTest is never initialised; the process runs only
// monitor_without_readers and exits with its result.
int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], pn::transport::kChildFlag) == 0) {
        return pn::transport::monitor_without_readers();
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
