// The APDU trace and the audit record of one engine run.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pn/bytes/bytes.hpp"
#include "pn/provision/errors.hpp"
#include "pn/scp03/trace.hpp"

namespace pn::provision {

using scp03::apdu_text;
using scp03::ApduTrace;
using scp03::ApduTraceEntry;
using scp03::command_label;
using scp03::command_trace_entry;
using scp03::Direction;
using scp03::direction_text;
using scp03::response_trace_entry;
using scp03::transmit_traced;
using scp03::transmit_traced_raw;

enum class OverallResult : std::uint8_t { Success, Failure };

struct SleepModeReport {
    std::uint16_t before = 0;  // word read before any change
    std::uint16_t after = 0;   // read back after writing, else the word read
    bool written = false;      // false when power saving was already on
    friend bool operator==(const SleepModeReport&, const SleepModeReport&) = default;
};

struct AuditRecord {
    std::string transaction_id;  // "<unknown>" when the run failed before its input arrived
    bytes::Bytes fob_uid;
    std::string timestamp_iso8601;
    OverallResult overall_result = OverallResult::Failure;
    Stage stage_reached = Stage::ReadUid;
    std::optional<std::string> error;           // the ProvisionError's display text
    std::optional<SleepModeReport> sleep_mode;  // success records only
    ApduTrace apdu_trace;
    std::optional<ProvisionError> provision_error;  // for the caller; not part of the JSON form
};

inline constexpr std::string_view kUnknownTransaction = "<unknown>";

// YYYY-MM-DDTHH:MM:SSZ, UTC, fraction dropped; "1970-01-01T00:00:00Z" if it cannot be formatted.
std::string now_iso8601();
std::string format_iso8601(std::chrono::system_clock::time_point time);

// The failure record: error text and value, the trace moved in, no power-saving report.
AuditRecord failure_record(std::string_view transaction_id, bytes::ByteView fob_uid, Stage stage,
                           ApduTrace trace, ProvisionError error);

}  // namespace pn::provision
