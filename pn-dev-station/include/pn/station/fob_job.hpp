// The job of one detected card: read mode (identity and a key check with the device-profile
// keys) or provision mode (attempts with the retry policy), ending with one message to the
// window, sent only while no newer card has been detected. Log target pn_dev_station::nfc_reader.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "pn/station/provision_attempt.hpp"
#include "pn/station/station_context.hpp"
#include "pn/transport/message_channel.hpp"
#include "pn/transport/pcsc_api.hpp"

namespace pn::station {

// What read mode found on a card with a usable INITIALIZE UPDATE answer. Texts are lower-case
// hex unless said otherwise.
struct FobReadReport {
    std::string reader_name;
    std::string uid;  // empty when the UID read failed
    std::string chip_id;
    std::string atr;  // "<unknown>" when it could not be read
    std::string qzt;  // "0A5C" or "<unknown>"
    std::string sequence_counter;
    std::string host_challenge;
    std::string card_challenge;
    std::string card_cryptogram;  // empty when no keys were found for the QZT id
    std::string auth_status;
    std::string external_auth;  // empty when EXTERNAL AUTHENTICATE was not sent
    std::uint8_t key_version = 0;
    std::uint8_t scp_id = 0;
    std::uint8_t scp_i = 0;

    friend bool operator==(const FobReadReport&, const FobReadReport&) = default;
};

// What the window knows about the reader; it starts at Waiting.
struct ReaderState {
    struct NoReaders {
        friend bool operator==(const NoReaders&, const NoReaders&) = default;
    };
    struct Waiting {
        friend bool operator==(const Waiting&, const Waiting&) = default;
    };
    struct FobDetected {
        friend bool operator==(const FobDetected&, const FobDetected&) = default;
    };
    struct Error {
        std::string text;
        friend bool operator==(const Error&, const Error&) = default;
    };
    struct FobRead {
        FobReadReport report;
        friend bool operator==(const FobRead&, const FobRead&) = default;
    };
    // Read mode got no usable INITIALIZE UPDATE answer.
    struct FobIdentified {
        std::string reader_name;
        std::string uid;
        std::string atr;
        friend bool operator==(const FobIdentified&, const FobIdentified&) = default;
    };

    std::variant<NoReaders, Waiting, FobDetected, Error, FobRead, FobIdentified> value = Waiting{};

    friend bool operator==(const ReaderState&, const ReaderState&) = default;
};

// The message of the UI channel. The large payloads are held on the heap; the receiver takes
// them over.
struct UiMessage {
    struct FobDetected {};
    struct FobRemoved {
        // The run counter when the card went: the window's clear spares a newer fob's entries.
        std::uint64_t cards_counted = 0;
    };
    struct Error {
        std::string text;
    };
    struct ReaderUpdate {
        std::unique_ptr<ReaderState> state;
    };
    struct ProvisionFinished {
        std::unique_ptr<AttemptResult> result;
    };

    std::variant<FobDetected, FobRemoved, Error, ReaderUpdate, ProvisionFinished> value;

    static UiMessage fob_detected() { return {FobDetected{}}; }
    static UiMessage fob_removed(std::uint64_t cards_counted = 0) {
        return {FobRemoved{cards_counted}};
    }
    static UiMessage error(std::string text) { return {Error{std::move(text)}}; }
    static UiMessage reader_update(ReaderState state) {
        return {ReaderUpdate{std::make_unique<ReaderState>(std::move(state))}};
    }
    static UiMessage provision_finished(AttemptResult result) {
        return {ProvisionFinished{std::make_unique<AttemptResult>(std::move(result))}};
    }
};

using UiSender = transport::Sender<UiMessage>;
using UiReceiver = transport::Receiver<UiMessage>;

// The number of cards detected so far. Only the dispatcher counts; a job whose card moved the
// counter from g to g + 1 is current while it reads g + 1. Counting with its FobDetected and a
// job's check with its send are each one step under one small lock, so a stale result can never
// reach the window after a newer card's FobDetected.
class RunCounter final {
  public:
    RunCounter() = default;
    RunCounter(const RunCounter&) = delete;
    RunCounter& operator=(const RunCounter&) = delete;

    // Counts a card and runs `announce` in the same step; returns the value before counting.
    template <typename F>
    std::uint64_t count_card(F&& announce) {
        const std::lock_guard lock(mutex_);
        const std::uint64_t generation = count_.fetch_add(1);
        std::forward<F>(announce)(generation);
        return generation;
    }

    // Runs `deliver` only while the job of `generation` is current; returns whether it ran.
    template <typename F>
    bool deliver_if_current(std::uint64_t generation, F&& deliver) {
        const std::lock_guard lock(mutex_);
        if (!is_current(generation)) {
            return false;
        }
        std::forward<F>(deliver)();
        return true;
    }

    // One atomic load: false once a newer card was counted or the counter was retired.
    bool is_current(std::uint64_t generation) const {
        return !retired_.load() && count_.load() == generation + 1;
    }

    std::uint64_t value() const { return count_.load(); }

    // At shutdown: from now on no job is current, so running jobs stop at their next step.
    void retire() { retired_.store(true); }

  private:
    std::mutex mutex_;
    std::atomic<std::uint64_t> count_{0};
    std::atomic<bool> retired_{false};
};

using SharedRunCounter = std::shared_ptr<RunCounter>;

// The operations provision mode calls; tests put fakes in their place.
struct ProvisionOps {
    std::function<AttemptResult(std::string_view, const StationContext&, const AttemptOptions&)>
        attempt;
    // Success, or the re-install's failure text.
    std::function<std::expected<void, std::string>(std::string_view, const AttemptOptions&)>
        reinstall;

    // provision_attempt and reinstall_applet.
    static ProvisionOps standard();
};

// Provision mode alone (no delivery): clears the step list, runs the attempts by the retry
// policy and writes the closing entry; returns the final result. The first attempt's connection
// makes the job's own fob (unless `options` brings one): the re-install, the second attempt and
// every validation go on only on that fob.
AttemptResult provision_fob(std::string_view reader_name, const StationContext& context,
                            const AttemptOptions& options, const ProvisionOps& ops);

// Everything a job thread is started with.
struct FobJob {
    UiSender ui_tx;
    std::string reader_name;
    SharedContextSlot shared_context;
    SharedRunCounter run_counter;
    std::uint64_t generation = 0;  // the counter before this job's card was counted
    bool provision_mode = false;   // whether a context was published when the card came
    std::shared_ptr<transport::PcscApi> api = transport::system_pcsc_api();
    // The operations of provision mode; null stands for ProvisionOps::standard().
    std::shared_ptr<const ProvisionOps> ops;
};

// Sends the job's one message only while the job is current (see RunCounter); otherwise the
// message is released. Returns whether it was handed to the channel.
bool deliver_job_message(FobJob& job, UiMessage message);

// The job thread's body: never throws; returns once its result is delivered or dropped.
// A failure that would end the thread becomes "Provision thread panicked" (an AttemptError) or
// "Reader thread panicked" (ReaderState::Error).
void run_fob_job(FobJob job);

// Read mode alone (no delivery): the state the job would send.
ReaderState read_fob(std::string_view reader_name, const std::shared_ptr<transport::PcscApi>& api);

}  // namespace pn::station
