/*
 * Builds the audit record's timestamp and its failure form. The current UTC time is floored to
 * whole seconds and formatted, and failure_record fills every field from its arguments except the
 * power-saving report.
 */
#include "pn/provision/audit.hpp"

#include <ctime>

namespace pn::provision {

std::string format_iso8601(std::chrono::system_clock::time_point time) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
    const std::time_t t = std::chrono::system_clock::to_time_t(seconds);
    std::tm tm{};
    char text[32] = {};
    // A successful format of a year from 0 to 9999 is exactly 20 characters. So a gmtime_r
    // failure, a year outside that range or any other strftime length falls back to the epoch
    // text.
    if (::gmtime_r(&t, &tm) == nullptr || tm.tm_year + 1900 > 9999 || tm.tm_year + 1900 < 0 ||
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm) != 20) {
        return "1970-01-01T00:00:00Z";
    }
    return text;
}

std::string now_iso8601() {
    return format_iso8601(std::chrono::system_clock::now());
}

AuditRecord failure_record(std::string_view transaction_id, bytes::ByteView fob_uid, Stage stage,
                           ApduTrace trace, ProvisionError error) {
    AuditRecord record;
    record.transaction_id = std::string(transaction_id);
    record.fob_uid.assign(fob_uid.begin(), fob_uid.end());
    record.timestamp_iso8601 = now_iso8601();
    record.overall_result = OverallResult::Failure;
    record.stage_reached = stage;
    // The display text is taken before the error is moved into provision_error two lines down, so
    // these two lines must stay in this order.
    record.error = error.display();
    record.apdu_trace = std::move(trace);
    record.provision_error = std::move(error);
    return record;
}

}  // namespace pn::provision
