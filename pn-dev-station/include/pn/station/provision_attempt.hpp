// One provisioning attempt on the fob that lies on a named reader: identify it, open SCP03 with
// the session keys of a crypto container fetched for it, then hand over to the factory
// transition. Log target pn_dev_station::nfc_reader.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pn/station/card_ops.hpp"
#include "pn/station/container_parser.hpp"
#include "pn/station/factory_transition.hpp"
#include "pn/station/station_context.hpp"
#include "pn/transport/pcsc_api.hpp"

namespace pn::station {

// Why an attempt ended before the engine produced a report.
struct AttemptError {
    std::string message;  // the operator's text, with its cause
    // True for a failure while talking to the card before the container's keys were used
    // (connect, applet SELECT, INITIALIZE UPDATE and its challenge, EXTERNAL AUTHENTICATE).
    bool card_stage = false;

    friend bool operator==(const AttemptError&, const AttemptError&) = default;
};

// A report (the engine ran; its `success` says whether provisioning and validation passed), or
// the failure that stopped the attempt before.
using AttemptResult = std::expected<ProvisionReport, AttemptError>;

// What the job gives an attempt besides the reader and the context.
struct AttemptOptions {
    // The PC/SC service every connection of the attempt goes through.
    std::shared_ptr<transport::PcscApi> api = transport::system_pcsc_api();
    // Asked before every new card connection and step-list entry: true once a newer fob was
    // detected. The attempt then stops with kSupersededText and touches nothing more.
    std::function<bool()> superseded;
    // The job's own fob: an attempt whose connection is the job's first remembers it, a later
    // one stops with "connect: fob changed: ..." (card stage) when another fob lies there. Null:
    // nothing is remembered or checked.
    std::shared_ptr<OwnFob> own_fob;
};

// Runs one attempt; blocks the calling thread throughout. Failures are AttemptError values with
// the texts "connect: {}", "PN SELECT: {}", "entropy: {}", "INIT UPDATE: {}",
// "INIT UPDATE failed: SW {:02X}{:02X}", "generate container: {}", "parse: {}", "decrypt: {}",
// "signature check: cannot read {}: {}", "container signature INVALID: {}", the session-key
// texts, "VOPA session key mismatch: card cryptogram verification failed", "EA: {}" or the
// factory transition's error text. The transport is closed and the keys wiped on every path.
AttemptResult provision_attempt(std::string_view reader_name, const StationContext& context,
                                const AttemptOptions& options = {});

// ---- Pure parts, exposed for tests --------------------------------------------------------

// The text of the signing public-key file, read afresh by every attempt; or
// "signature check: cannot read {path}: {why}" (the system's text, "not a regular file",
// "larger than 1 MiB", or "stream did not contain valid UTF-8" for bytes that are not UTF-8).
std::expected<std::string, std::string> read_signing_key(const std::string& path);

// "{station_id}-{first 8 characters of the identity text}-{unix_time}".
std::string attempt_transaction_id(std::string_view station_id, std::string_view identity_text,
                                   std::uint64_t unix_time);

// Whole seconds since the Unix epoch from the system clock; 0 before it.
std::uint64_t unix_time_now();

struct ExtraValues {
    std::uint8_t key_version = 0;
    std::string qzt;  // FobIdentity.qzt_text
    std::string uid;  // the identity text
    std::string key_bundle_type;
    std::string card_challenge;    // 16 lower-case hex digits
    std::string card_cryptogram;   // 16
    std::string host_challenge;    // 16
    std::string sequence_counter;  // 6
    std::string station_id;
    std::string transaction_id;
};

// The container request's `extra` form field: compact JSON, keys of every object in byte
// order, every value a string.
std::string extra_json(const ExtraValues& values);

// The INFO line of one decrypted payload field: key fields are redacted, the private key shown
// as card-ready, short fields in hex, long ones by their length.
std::string payload_field_line(const ContainerField& field);

}  // namespace pn::station
