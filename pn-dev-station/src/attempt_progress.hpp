// The step-list writes of one job, silenced once a newer fob was detected.
#pragma once

#include <functional>
#include <string_view>
#include <utility>

#include "pn/station/station_context.hpp"
#include "pn/station/steps.hpp"

namespace pn::station {

class AttemptProgress final {
  public:
    AttemptProgress(const SharedSteps& steps, std::function<bool()> superseded)
        : steps_(steps ? steps.get() : &spare_), superseded_(std::move(superseded)) {}

    // Latches: once superseded, always superseded.
    bool stopped() const {
        if (!stopped_ && superseded_ && superseded_()) {
            stopped_ = true;
        }
        return stopped_;
    }

    void clear() {
        if (!stopped()) {
            clear_steps(*steps_);
        }
    }
    void heading(std::string_view label) {
        if (!stopped()) {
            push_heading(*steps_, label);
        }
    }
    void begin(std::string_view label) {
        if (!stopped()) {
            begin_step(*steps_, label);
        }
    }
    void done(std::string_view label) { set(label, StepStatus::done()); }
    void fail(std::string_view label, std::string_view message) {
        if (!stopped()) {
            fail_step(*steps_, label, message);
        }
    }
    void set(std::string_view label, StepStatus status) {
        if (!stopped()) {
            set_step_status(*steps_, label, std::move(status));
        }
    }
    void failure(std::string_view message) {
        if (!stopped()) {
            push_failure(*steps_, message);
        }
    }
    // A heading with a status of its own ("SUCCESS", Done).
    void heading_with(std::string_view label, StepStatus status) {
        if (!stopped()) {
            push_heading(*steps_, label);
            set_step_status(*steps_, label, std::move(status));
        }
    }

    // Copies what the factory transition wrote into its own list: the entry of the step begun
    // here (kStoreStep) is updated in place, every other entry is appended as it stands.
    void replay(const StepList& written, std::string_view begun_label);

  private:
    StepList spare_;  // stands in when the context carries no step list
    StepList* steps_;
    std::function<bool()> superseded_;
    mutable bool stopped_ = false;
};

inline void AttemptProgress::replay(const StepList& written, std::string_view begun_label) {
    bool begun_seen = false;
    for (auto& step : snapshot_steps(written)) {
        if (!begun_seen && !step.heading && step.label == begun_label) {
            begun_seen = true;
            set(step.label, std::move(step.status));
        } else if (step.heading) {
            if (step.status.kind() == StepStatus::Kind::Pending) {
                heading(step.label);
            } else {
                heading_with(step.label, std::move(step.status));
            }
        } else {
            begin(step.label);
            set(step.label, std::move(step.status));
        }
    }
}

}  // namespace pn::station
