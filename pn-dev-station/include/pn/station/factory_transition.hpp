// The factory transition: the last stage of a provisioning attempt. Checks the container's
// private key against the development profile's S-DEK, builds the engine's input from the
// container fields, runs the engine over the attempt's open channel, renders the audit record
// as JSON and, after a successful run, validates the provisioned fob.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pn/bytes/bytes.hpp"
#include "pn/bytes/secure.hpp"
#include "pn/provision/audit.hpp"
#include "pn/provision/lib.hpp"
#include "pn/scp03/channel.hpp"
#include "pn/station/container_parser.hpp"
#include "pn/station/dev_profile_config.hpp"
#include "pn/transport/pcsc.hpp"
#include "pn/transport/pcsc_api.hpp"

namespace pn::station {

class OwnFob;
class StepWriter;

// The station's summary of one finished engine run.
struct ProvisionReport {
    std::string stage;                 // "POST_PERSONALIZATION", ...
    std::string transaction_id;        // the audit record's
    std::string uid;                   // lower-case hex
    std::string audit_json;            // audit_record_json of the record
    std::string desn;                  // the validation's DESN text; empty without validation
    std::string spid;                  // the validation's SPID text; empty without validation
    std::optional<std::string> error;  // engine error text, or the validation's failure
    std::optional<std::string> container_uuid;  // set by the attempt
    std::optional<std::string>
        power_saving;              // "enabled (0x0000 → 0x0002)", "already enabled (0x0002)"
    std::uint64_t apdu_count = 0;  // trace entries, commands and responses
    bool success = false;
};

// The step that the factory transition completes or fails.
inline constexpr std::string_view kStoreStep = "Store Personalization Data";

// The engine's input source for one run: hands out copies of an input prepared beforehand and
// never fails. Every copy wipes its keys when released.
class PreparedInputSource final : public provision::InputSource {
  public:
    explicit PreparedInputSource(provision::ProvisioningInput input) : input_(std::move(input)) {}
    // The fob UID is ignored.
    std::expected<provision::ProvisioningInput, provision::SourceError> fetch(
        bytes::Bytes fob_uid) override;

  private:
    provision::ProvisioningInput input_;
};

// Runs the engine with the attempt's transport and open channel (both consumed) and returns the
// report, or an error text when the engine never ran:
//   "C7E3 profile not found in dev_profiles.toml",
//   "VOPA private key: expected 48 card-ready bytes, got {}",
//   "VOPA private key: S-DEK decrypt failed: AES-CBC decrypt: {}",
//   "VOPA private key: S-DEK decryption has no valid ISO 9797-1 M2 padding (wrong key or format?)".
// On an error the step "Store Personalization Data" is failed with that text and everything
// handed over is released (transport closed, channel and keys wiped). After a successful run
// the fob is validated over a fresh connection on `reader`, opened through `api`, unless `steps`
// says the job is superseded by then: the report is then not a success, with the error
// "superseded by a newer fob", and no card command follows the engine run; the same holds when
// the job is superseded while the validation connects. With `own_fob`, the validation goes on
// only on that fob (see validate_fob). Every step change goes to `steps` as it happens.
std::expected<ProvisionReport, std::string> run_factory_transition(
    transport::PcscTransport transport, scp03::Scp03Channel channel, bytes::Bytes fob_uid,
    std::string_view reader, std::span<const ContainerField> fields,
    scp03::SessionKeys session_keys, StepWriter& steps,
    std::shared_ptr<transport::PcscApi> api = transport::system_pcsc_api(),
    const OwnFob* own_fob = nullptr);

// The audit record as pretty-printed JSON (two-space indent, members in a fixed order, no final
// line break). Key material never appears: withheld command data is shown as apdu_text gives it.
std::string audit_record_json(const provision::AuditRecord& record);

// ---- Parts of the transition, exposed for tests ---------------------------------------------

// run_factory_transition with the profile lookup's result given (its error text is returned
// unchanged, after failing the step).
std::expected<ProvisionReport, std::string> run_factory_transition_with_profile(
    std::expected<DevProfileKeys, std::string> profile_keys, transport::PcscTransport transport,
    scp03::Scp03Channel channel, bytes::Bytes fob_uid, std::string_view reader,
    std::span<const ContainerField> fields, scp03::SessionKeys session_keys, StepWriter& steps,
    std::shared_ptr<transport::PcscApi> api = transport::system_pcsc_api(),
    const OwnFob* own_fob = nullptr);

// "vopa-{:04x}" of the process id.
std::string transaction_id_for(std::uint64_t process_id);

// The power-saving text of the report, or nothing without a report.
std::optional<std::string> power_saving_text(
    const std::optional<provision::SleepModeReport>& report);

// The engine's input from the container fields: the checked private key (A0 03) first, then
// A0 01, A0 02, A0 04, A0 05, A0 06 where present; the two post-personalization commands; the
// session keys, the S-DEK and key version 0. Fails with the private-key texts above.
std::expected<provision::ProvisioningInput, std::string> prepare_provisioning_input(
    std::span<const ContainerField> fields, const bytes::Key16& s_dek,
    scp03::SessionKeys session_keys, std::string transaction_id);

}  // namespace pn::station
