/*
 * Runs one job per presented fob on a worker thread: provisioning when a provision context is
 * given, otherwise a read of its identity plus a trial SCP03 authentication. A provisioning run
 * makes one attempt and, depending on how it failed, either repeats the attempt once or
 * re-installs the applet and then retries. Progress goes to a StepWriter that stops once the job
 * is superseded. The outcome reaches the UI through deliver_job_message, which drops it when a run
 * counter says a newer job has started. Exceptions are caught at each stage and turned into error
 * results instead of escaping the thread.
 */
#include "pn/station/fob_job.hpp"

#include <fmt/format.h>

#include <span>
#include <utility>

#include "pn/bytes/bytes.hpp"
#include "pn/log/log.hpp"
#include "pn/scp03/channel.hpp"
#include "pn/scp03/derive.hpp"
#include "pn/station/applet_reset.hpp"
#include "pn/station/card_ops.hpp"
#include "pn/station/dev_profile_config.hpp"
#include "pn/station/steps.hpp"
#include "pn/transport/pcsc.hpp"

namespace pn::station {
namespace {

constexpr std::string_view kTarget = "pn_dev_station::nfc_reader";

constexpr std::string_view kFirstHeading = "Read Key Fob ID";
constexpr std::string_view kServerRetryHeading = "Retry Provisioning (server stage)";
constexpr std::string_view kReinstallHeading = "Re-install Applet";
constexpr std::string_view kReinstallStep = "Re-install applet (card already provisioned)";
constexpr std::string_view kRetryHeading = "Retry Provisioning";
constexpr std::string_view kSuccessHeading = "SUCCESS";

constexpr std::string_view kProvisionPanicked = "Provision thread panicked";
constexpr std::string_view kReaderPanicked = "Reader thread panicked";

// Fields are read from offsets up to 31 (three counter bytes from 29), so any shorter answer is
// treated as no answer.
constexpr std::size_t kMinInitializeUpdateAnswer = 32;

using bytes::to_hex;

ReaderState error_state(std::string text) {
    return ReaderState{ReaderState::Error{std::move(text)}};
}

}  // namespace

// With a run counter, the send runs only inside deliver_if_current for this job's generation; a
// superseded job never sends, and the function returns false.
bool deliver_job_message(FobJob& job, UiMessage message) {
    bool sent = false;
    const auto send = [&] { sent = job.ui_tx.send(std::move(message)); };
    if (job.run_counter) {
        static_cast<void>(job.run_counter->deliver_if_current(job.generation, send));
    } else {
        send();
    }
    return sent;
}

// The reinstall passes the superseded check and the shared OwnFob to reinstall_applet, so the
// reinstall can stop or check ownership the same way the attempts do.
ProvisionOps ProvisionOps::standard() {
    ProvisionOps ops;
    ops.attempt = [](std::string_view reader, const StationContext& context,
                     const AttemptOptions& options) {
        return provision_attempt(reader, context, options);
    };
    ops.reinstall = [](std::string_view reader, const AttemptOptions& options) {
        return reinstall_applet(reader, options.api,
                                ReinstallChecks{options.superseded, options.own_fob.get()});
    };
    return ops;
}

AttemptResult provision_fob(std::string_view reader_name, const StationContext& context,
                            const AttemptOptions& job_options, const ProvisionOps& ops) {
    // Works on a copy, so the OwnFob created here is shared by both attempts and the reinstall
    // without changing the caller's options.
    AttemptOptions options = job_options;
    if (!options.own_fob) {
        options.own_fob = std::make_shared<OwnFob>();
    }
    StepWriter progress(context.steps.get(), options.superseded);
    progress.clear();
    progress.heading(kFirstHeading);

    AttemptResult first = ops.attempt(reader_name, context, options);
    // A superseded job returns at once, with no retry and no final heading, because a newer job
    // now owns the step list.
    if (progress.stopped()) {
        return first;
    }

    std::optional<AttemptResult> second;
    // Success needs nothing more. An error with card_stage false is retried once as it is. A
    // result that did not succeed, or an error with card_stage true, leads to a reinstall and then
    // a retry.
    if (first && first->success) {
        // nothing to retry
    } else if (!first && !first.error().card_stage) {
        PN_WARN(kTarget, "Attempt failed: {} — VOPA/server stage", first.error().message);
        PN_WARN(kTarget, "Provisioning failed at VOPA/server stage, retrying once");
        progress.heading(kServerRetryHeading);
        second = ops.attempt(reader_name, context, options);
    } else {
        if (first) {
            PN_WARN(kTarget, "Attempt failed at {}: {} — qualifies for re-install retry",
                    first->stage, first->error.value_or("?"));
        } else {
            PN_WARN(kTarget, "Attempt failed: {} — qualifies for re-install retry",
                    first.error().message);
        }
        PN_WARN(kTarget, "Provisioning failed at card stage, will re-install and retry");
        progress.heading(kReinstallHeading);
        progress.begin(kReinstallStep);
        // Checked again after the step begins, so a job superseded in the meantime does not start
        // a reinstall.
        if (progress.stopped()) {
            return first;
        }
        const auto reinstalled = ops.reinstall(reader_name, options);
        if (!reinstalled && progress.stopped()) {
            return first;  // stopped for a newer fob, whose job owns the list now: no failure
        }
        if (reinstalled) {
            PN_INFO(kTarget, "Re-install succeeded, retrying provisioning");
            progress.done(kReinstallStep);
            progress.heading(kRetryHeading);
            second = ops.attempt(reader_name, context, options);
        } else {
            PN_ERROR(kTarget, "Re-install failed: {}", reinstalled.error());
            // When the reinstall fails, no second attempt is made, so the first result is the one
            // reported.
            progress.fail(kReinstallStep, reinstalled.error());
        }
    }

    // The second attempt, when one ran, replaces the first; the step list's last heading or
    // failure line mirrors it.
    AttemptResult final_result = second ? std::move(*second) : std::move(first);
    if (final_result && final_result->success) {
        progress.heading(kSuccessHeading, StepStatus::done());
    } else if (final_result) {
        progress.failure(final_result->error.value_or("?"));
    } else {
        progress.failure(final_result.error().message);
    }
    return final_result;
}

// Each stage that can fail returns what it has so far: a connect or challenge failure returns
// Error, a failed INITIALIZE UPDATE returns FobIdentified, and later failures return FobRead with
// the reason written in the report.
ReaderState read_fob(std::string_view reader_name, const std::shared_ptr<transport::PcscApi>& api) {
    auto connected =
        transport::PcscTransport::connect(reader_name, api ? api : transport::system_pcsc_api());
    if (!connected) {
        return error_state(fmt::format("connect: {}", connected.error().display()));
    }
    transport::PcscTransport transport = std::move(*connected);

    FobReadReport report;
    report.reader_name = std::string(reader_name);
    report.atr = transport.atr().value_or("<unknown>");
    if (auto uid = transport.read_uid()) {
        report.uid = to_hex(*uid);
    }
    const FobIdentity identity = read_fob_identity(transport);
    report.qzt = identity.qzt_text;
    report.chip_id = to_hex(identity.chip_id);

    const auto challenge = scp03::random_host_challenge();
    if (!challenge) {
        return error_state(fmt::format("host challenge: {}", challenge.error().display()));
    }
    const scp03::Challenge host_challenge = *challenge;
    // GlobalPlatform INITIALIZE UPDATE (CLA 80, INS 50) carrying the host challenge, with Le 0 to
    // accept the full answer.
    const auto init = transport.transmit(
        transport::CommandApdu(0x80, 0x50, 0x00, 0x00).with_data(host_challenge).with_le(0));
    if (!init || !init->sw.is_success() || init->data.size() < kMinInitializeUpdateAnswer) {
        return ReaderState{ReaderState::FobIdentified{report.reader_name, report.uid, report.atr}};
    }
    const auto& data = init->data;
    // Answer layout used here: byte 10 key version, 11 SCP identifier, 12 its parameter, 13–20
    // card challenge, 21–28 card cryptogram, 29–31 sequence counter.
    report.key_version = data[10];
    report.scp_id = data[11];
    report.scp_i = data[12];
    scp03::Challenge card_challenge{};
    scp03::Cryptogram card_cryptogram{};
    std::copy(data.begin() + 13, data.begin() + 21, card_challenge.begin());
    std::copy(data.begin() + 21, data.begin() + 29, card_cryptogram.begin());
    report.card_challenge = to_hex(card_challenge);
    report.sequence_counter = to_hex(std::span<const std::uint8_t>(data.data() + 29, 3));
    report.host_challenge = to_hex(host_challenge);

    // Without keys for the QZT ID, the report keeps the challenge data but leaves out the card
    // cryptogram.
    const auto keys = find_dev_profile(identity.qzt_id);
    if (!keys) {
        report.auth_status =
            fmt::format("No keys for QZT ID {:02X}{:02X}", identity.qzt_id[0], identity.qzt_id[1]);
        return ReaderState{ReaderState::FobRead{std::move(report)}};
    }
    report.card_cryptogram = to_hex(card_cryptogram);
    // The profile is split into its first 16 bytes as S-ENC and the next 16 as S-MAC.
    const std::span<const std::uint8_t, 16> s_enc(keys->data(), 16);
    const std::span<const std::uint8_t, 16> s_mac(keys->data() + 16, 16);
    scp03::Scp03Channel channel;
    // Verifies the card cryptogram against the local keys and yields the EXTERNAL AUTHENTICATE
    // command; a mismatch ends the read with only the auth status set.
    auto external = channel.establish(s_enc, s_mac, host_challenge, card_challenge, card_cryptogram,
                                      scp03::Scp03Channel::kCMac);
    if (!external) {
        report.auth_status = "Card cryptogram mismatch - keys may be wrong";
        return ReaderState{ReaderState::FobRead{std::move(report)}};
    }
    report.auth_status = "Authenticated (local keys)";
    // The wrap error, a transport error, success, or the status word are each recorded as text;
    // every outcome still returns FobRead.
    auto wrapped = channel.wrap_c_mac(std::move(*external));
    if (!wrapped) {
        report.external_auth = fmt::format("wrap EA err: {}", wrapped.error().display());
    } else if (auto answer = transport.transmit(*wrapped); !answer) {
        report.external_auth =
            fmt::format("EXTERNAL AUTHENTICATE err: {}", answer.error().display());
    } else if (answer->sw.is_success()) {
        report.external_auth = "EXTERNAL AUTHENTICATE OK";
    } else {
        const auto [sw1, sw2] = answer->sw.to_bytes();
        report.external_auth = fmt::format("EXTERNAL AUTHENTICATE SW {:02X}{:02X}", sw1, sw2);
    }
    return ReaderState{ReaderState::FobRead{std::move(report)}};
}

void run_fob_job(FobJob job) {
    AttemptOptions options;
    options.api = job.api ? job.api : transport::system_pcsc_api();
    if (job.run_counter) {
        // Holds its own reference to the counter, so the check stays valid however long the
        // attempt runs.
        options.superseded = [counter = job.run_counter, generation = job.generation] {
            return !counter->is_current(generation);
        };
    }

    std::optional<StationContext> context;
    // Provisioning needs both the mode and a shared context; a copy that throws drops the job to
    // read mode.
    if (job.provision_mode && job.shared_context) {
        try {
            context = job.shared_context->copy();
        } catch (...) {
            context.reset();  // a copy that cannot be made: read mode
        }
    }

    if (context) {
        std::optional<AttemptResult> result;
        try {
            result = provision_fob(job.reader_name, *context, options,
                                   job.ops ? *job.ops : ProvisionOps::standard());
        } catch (...) {
            // An exception becomes an error with card_stage false, delivered like any other failed
            // result.
            result = std::unexpected(AttemptError{std::string(kProvisionPanicked), false});
        }
        // The copied context is released before delivery rather than at the end of the function.
        context.reset();
        try {
            static_cast<void>(
                deliver_job_message(job, UiMessage::provision_finished(std::move(*result))));
        } catch (...) {
            // out of memory while delivering: the result is dropped
        }
        return;
    }

    std::optional<ReaderState> state;
    try {
        // Only the read path checks here; the provisioning path stops through the StepWriter
        // inside provision_fob.
        if (options.superseded && options.superseded()) {
            return;  // a newer card is already being read
        }
        state = read_fob(job.reader_name, options.api);
    } catch (...) {
        state = error_state(std::string(kReaderPanicked));
    }
    try {
        static_cast<void>(deliver_job_message(job, UiMessage::reader_update(std::move(*state))));
    } catch (...) {
        // out of memory while delivering: the state is dropped
    }
}

}  // namespace pn::station
