// The step list: the live progress record of the current fob's run. Job threads write it, the
// window copies it once per frame. One mutex guards the whole list; every operation holds it
// only for its own short work and never across card I/O, a service call or another lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pn::station {

class StepStatus final {
  public:
    enum class Kind : std::uint8_t { Pending, InProgress, Done, Failed };

    StepStatus() = default;
    static StepStatus pending() { return StepStatus{Kind::Pending, {}}; }
    static StepStatus in_progress() { return StepStatus{Kind::InProgress, {}}; }
    static StepStatus done() { return StepStatus{Kind::Done, {}}; }
    static StepStatus failed(std::string message) {
        return StepStatus{Kind::Failed, std::move(message)};
    }

    Kind kind() const { return kind_; }
    bool is_failed() const { return kind_ == Kind::Failed; }
    // The reason shown to the operator; empty unless failed.
    const std::string& message() const { return message_; }

    friend bool operator==(const StepStatus&, const StepStatus&) = default;

  private:
    StepStatus(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

    Kind kind_ = Kind::Pending;
    std::string message_;
};

struct Step {
    std::string label;  // also the key by which set_step_status finds the entry
    StepStatus status;
    bool heading = false;

    friend bool operator==(const Step&, const Step&) = default;
};

// Entries in insertion order behind one mutex. A writer that throws leaves the list locked
// for nobody and holding whatever entries it had, so it keeps working for every user.
class StepList final {
  public:
    StepList() = default;
    StepList(const StepList&) = delete;
    StepList& operator=(const StepList&) = delete;

  private:
    friend class StepWriter;
    friend void clear_steps(StepList&);
    friend void clear_steps_unless(StepList&, const std::function<bool()>&);
    friend void push_heading(StepList&, std::string_view);
    friend void push_heading(StepList&, std::string_view, StepStatus);
    friend void begin_step(StepList&, std::string_view);
    friend void set_step_status(StepList&, std::string_view, StepStatus);
    friend void push_failure(StepList&, std::string_view);
    friend std::vector<Step> snapshot_steps(const StepList&);

    mutable std::mutex mutex_;
    std::vector<Step> steps_;
};

// Shared by the application and every station context (and so by every job's copy).
using SharedSteps = std::shared_ptr<StepList>;

SharedSteps make_step_list();

// Removes every entry.
void clear_steps(StepList& steps);
// Removes every entry unless `keep` says otherwise. `keep` is asked under the list's lock, so an
// entry written after it said false is never lost; it must not touch the list itself.
void clear_steps_unless(StepList& steps, const std::function<bool()>& keep);
// Appends {label, Pending, heading}.
void push_heading(StepList& steps, std::string_view label);
// Appends {label, status, heading} in one step: no reader sees it with another status first.
void push_heading(StepList& steps, std::string_view label, StepStatus status);
// Appends {label, InProgress, not a heading}.
void begin_step(StepList& steps, std::string_view label);
// Sets the status of the newest entry whose label equals `label` exactly (case and blanks
// matter; headings match too), or appends {label, status, not a heading} when none does.
void set_step_status(StepList& steps, std::string_view label, StepStatus status);
// set_step_status with Failed(message).
void fail_step(StepList& steps, std::string_view label, std::string_view message);
// Appends {"FAILURE: <message>", Failed(message), heading}.
void push_failure(StepList& steps, std::string_view message);

// A copy of all entries, taken under the lock, for drawing.
std::vector<Step> snapshot_steps(const StepList& steps);

// The step-list writes of one job, each one operation of the list as it happens. Once the job
// is superseded (a newer fob was detected) it writes nothing more. `superseded` is asked under
// the list's lock, so no entry of a superseded job can land after the newer job has cleared
// the list; it must therefore not touch the list itself. Used by one thread at a time.
class StepWriter final {
  public:
    // Writes to `steps`, or nowhere when it is null; never superseded without a `superseded`.
    explicit StepWriter(StepList* steps, std::function<bool()> superseded = {})
        : steps_(steps), superseded_(std::move(superseded)) {}
    explicit StepWriter(StepList& steps, std::function<bool()> superseded = {})
        : StepWriter(&steps, std::move(superseded)) {}

    // Whether the job is superseded; once true, always true.
    bool stopped();

    void clear();                                                 // clear_steps
    void heading(std::string_view label);                         // push_heading
    void heading(std::string_view label, StepStatus status);      // push_heading with a status
    void begin(std::string_view label);                           // begin_step
    void set(std::string_view label, StepStatus status);          // set_step_status
    void done(std::string_view label);                            // set_step_status, Done
    void fail(std::string_view label, std::string_view message);  // fail_step
    void failure(std::string_view message);                       // push_failure

  private:
    // Runs `change` on the entries under the lock, unless superseded.
    template <typename F>
    void write(F&& change);

    StepList* steps_;
    std::function<bool()> superseded_;
    bool stopped_ = false;
};

}  // namespace pn::station
