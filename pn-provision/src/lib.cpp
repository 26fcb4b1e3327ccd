/*
 * Carries out one provisioning run. Run takes over everything in the RunContext, execute walks the
 * stages in order and turns any failure or std::exception into a failure record, and release tears
 * the pieces down afterwards. In the static-key mode the run reads the UID, fetches the input,
 * optionally configures sleep mode, then selects the applets and opens its own SCP03 channel. In
 * the established mode it skips the UID read and channel opening and uses the handed-in channel.
 * stage_ follows the stage in progress so that an exception can still be reported against it, and
 * the trace is moved into whichever record ends the run.
 */
#include "pn/provision/lib.hpp"

#include <fmt/format.h>

#include <exception>
#include <optional>

#include "pn/log/log.hpp"
#include "pn/provision/helpers.hpp"
#include "pn/provision/sleep_mode.hpp"
#include "pn/scp03/wire.hpp"
#include "pn/transport/aids.hpp"

namespace pn::provision {
namespace {

using bytes::Bytes;
using transport::CommandApdu;
using transport::PcscTransport;
using transport::TransportError;

constexpr std::string_view kTarget = "pn_provision";

// One run: owns everything the context handed over until release().
class Run {
  public:
    explicit Run(RunContext context)
        : source_(std::move(context.source)),
          uid_(std::move(context.fob_uid)),
          transport_(std::move(context.transport)),
          max_block_len_(context.max_block_len),
          security_level_(context.security_level),
          payload_only_(context.payload_only),
          configure_sleep_mode_(context.configure_sleep_mode) {
        // Exactly one of channel_ and static_keys_ is set here, and steps() reads
        // channel_.has_value() to choose the mode.
        if (auto* established = std::get_if<ChannelSetup::Established>(&context.channel.mode)) {
            channel_.emplace(std::move(established->channel));
        } else {
            static_keys_.emplace(std::get<ChannelSetup::StaticKeys>(context.channel.mode));
        }
    }

    // Only std::exception is caught; the record then carries stage_, the stage in progress when it
    // was thrown.
    AuditRecord execute() {
        try {
            return steps();
        } catch (const std::exception& e) {
            // A broken crypto library or memory exhaustion still ends in a record.
            return fail(stage_, ProvisionError::transport(TransportError::io(
                                    fmt::format("internal error: {}", e.what()))));
        }
    }

    // Wipes the keys, closes the transport and drops the source, in that order.
    void release() {
        input_.reset();
        channel_.reset();
        static_keys_.reset();
        // transport_ is an optional, so reset() closes it here, ahead of dropping the source,
        // rather than when Run is destroyed.
        transport_.reset();
        source_.reset();
    }

  private:
    // Moves trace_ out, so it is meant to be called once per run. transaction_id_ is still
    // "<unknown>" if the input never arrived.
    AuditRecord fail(Stage stage, ProvisionError error) {
        return failure_record(transaction_id_, uid_, stage, std::move(trace_), std::move(error));
    }

    // A missing source and a thrown exception both become an io SourceError, so they end the run
    // at FetchKeys like any other fetch failure.
    std::expected<ProvisioningInput, SourceError> fetch() {
        if (!source_) {
            return std::unexpected(SourceError::io("no input source"));
        }
        try {
            return source_->fetch(uid_);
        } catch (const std::exception& e) {
            return std::unexpected(SourceError::io(e.what()));
        }
    }

    AuditRecord steps() {
        const bool established = channel_.has_value();
        stage_ = Stage::ReadUid;
        if (established) {
            PN_INFO(kTarget, "fob connected (pre-established session)",
                    log::field("uid", bytes::to_hex(uid_)));
        } else {
            // Only the static-key mode reads the UID from the card; it replaces the UID given in
            // the context.
            auto uid = transport_->read_uid();
            if (!uid) {
                return fail(Stage::ReadUid, ProvisionError::transport(uid.error()));
            }
            uid_ = std::move(*uid);
            PN_INFO(kTarget, "fob connected", log::field("uid", bytes::to_hex(uid_)));
        }

        stage_ = Stage::FetchKeys;
        auto fetched = fetch();
        if (!fetched) {
            return fail(Stage::FetchKeys, ProvisionError::source(fetched.error()));
        }
        // Held in input_ so that release() wipes its keys even when a later stage fails.
        input_.emplace(std::move(*fetched));
        transaction_id_ = input_->transaction_id;
        PN_INFO(kTarget, "provisioning input fetched",
                log::field("transaction_id", transaction_id_));
        // Checked before any card exchange after the UID read, so an empty payload leaves the card
        // untouched.
        if (input_->items.empty()) {
            return fail(Stage::FetchKeys,
                        ProvisionError::invalid_input("no personalization items"));
        }

        std::optional<SleepModeReport> sleep_report;
        if (configure_sleep_mode_) {
            stage_ = Stage::SleepModeConfig;
            // The static form opens and drops its own level-0 session, so it must run before the
            // applet SELECTs and the main channel opened below.
            auto report = established ? sleep_mode(*transport_, *channel_, trace_)
                                      : sleep_mode_static(*transport_, trace_, input_->key_version,
                                                          static_keys_->enc, static_keys_->mac);
            if (!report) {
                return fail(Stage::SleepModeConfig, report.error());
            }
            sleep_report = *report;
        }

        if (!established) {
            // The default SELECT and then the device applet by RID; a transport failure of either
            // is reported under FetchKeys.
            stage_ = Stage::FetchKeys;
            for (const auto& select :
                 {CommandApdu::select(), CommandApdu::select(transport::kDeviceAppletRid)}) {
                if (auto r = transmit_traced(*transport_, select, trace_); !r) {
                    return fail(Stage::FetchKeys, r.error());
                }
            }
            stage_ = Stage::ExternalAuthenticate;
            auto opened = scp03::open_channel(*transport_, trace_, input_->key_version,
                                              static_keys_->enc.view(), static_keys_->mac.view(),
                                              security_level_);
            if (!opened) {
                return fail(Stage::ExternalAuthenticate,
                            ProvisionError::from_handshake(opened.error()));
            }
            PN_INFO(kTarget, "scp03 channel established");
            // The static keys are dropped as soon as the session exists; from here on both modes
            // share channel_.
            static_keys_.reset();
            channel_.emplace(std::move(opened->channel));
            // opened->session_keys is wiped when `opened` goes out of scope here.
        }

        stage_ = Stage::PayloadDelivery;
        // Rejected here rather than left to split_blocks, which would quietly treat 0 as 1.
        if (max_block_len_ == 0) {
            return fail(Stage::PayloadDelivery,
                        ProvisionError::invalid_input("max_block_len must be at least 1"));
        }
        std::vector<bytes::SecureBytes> dgis;
        dgis.reserve(input_->items.size());
        for (const auto& item : input_->items) {
            auto dgi = encode_dgi(item, input_->dek);
            if (!dgi) {
                return fail(Stage::PayloadDelivery, dgi.error());
            }
            dgis.push_back(std::move(*dgi));
        }
        const auto blocks = split_blocks(dgis, max_block_len_);
        // The encoded DGIs are released once split; blocks holds the payload from here on.
        dgis.clear();
        if (auto sent = deliver_payload(*transport_, *channel_, blocks, trace_); !sent) {
            return fail(Stage::PayloadDelivery, sent.error());
        }

        // payload_only skips both the transition and the post-personalization commands, yet a
        // successful record still names PostPersonalization as the stage reached.
        if (!payload_only_) {
            stage_ = Stage::LifecycleTransition;
            // Continues the block numbering: after blocks with P2 0 to 4 the transition uses P2 5,
            // and a last block of 255 wraps this to 0.
            const auto p2 =
                blocks.empty() ? std::uint8_t{0} : static_cast<std::uint8_t>(blocks.back().p2 + 1);
            if (auto sent = transition_to_factory(*transport_, *channel_, p2, trace_); !sent) {
                return fail(Stage::LifecycleTransition, sent.error());
            }
            stage_ = Stage::PostPersonalization;
            if (auto sent = send_post_personalization(*transport_, input_->post_commands, trace_);
                !sent) {
                return fail(Stage::PostPersonalization, sent.error());
            }
        }

        AuditRecord record;
        record.transaction_id = transaction_id_;
        record.fob_uid = uid_;
        record.timestamp_iso8601 = now_iso8601();
        record.overall_result = OverallResult::Success;
        record.stage_reached = Stage::PostPersonalization;
        record.sleep_mode = sleep_report;
        record.apdu_trace = std::move(trace_);
        return record;
    }

    std::unique_ptr<InputSource> source_;
    Bytes uid_;
    std::optional<PcscTransport> transport_;
    std::uint64_t max_block_len_;
    std::uint8_t security_level_;
    bool payload_only_;
    bool configure_sleep_mode_;
    std::optional<ChannelSetup::StaticKeys> static_keys_;
    std::optional<Scp03Channel> channel_;
    std::optional<ProvisioningInput> input_;
    std::string transaction_id_{kUnknownTransaction};
    Stage stage_ = Stage::ReadUid;
    ApduTrace trace_;
};

}  // namespace

// The context is consumed by value. release runs after execute has returned, when the record
// already holds its own copies of the UID and id and the moved trace.
AuditRecord run_with_channel(RunContext context) {
    // Declared here and left empty: the input, and with it the id, arrives later in the run.
    const log::Span span(log::Level::Info, kTarget, "run_with_channel",
                         {log::declare("transaction_id")});
    Run run(std::move(context));
    AuditRecord record = run.execute();
    run.release();
    return record;
}

}  // namespace pn::provision
