#include "pn/station/steps.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace pn::station {

SharedSteps make_step_list() {
    return std::make_shared<StepList>();
}

void clear_steps(StepList& steps) {
    const std::lock_guard lock(steps.mutex_);
    steps.steps_.clear();
}

void push_heading(StepList& steps, std::string_view label) {
    const std::lock_guard lock(steps.mutex_);
    steps.steps_.push_back(Step{std::string(label), StepStatus::pending(), true});
}

void begin_step(StepList& steps, std::string_view label) {
    const std::lock_guard lock(steps.mutex_);
    steps.steps_.push_back(Step{std::string(label), StepStatus::in_progress(), false});
}

void set_step_status(StepList& steps, std::string_view label, StepStatus status) {
    const std::lock_guard lock(steps.mutex_);
    auto& list = steps.steps_;
    const auto match =
        std::find_if(list.rbegin(), list.rend(), [&](const Step& s) { return s.label == label; });
    if (match != list.rend()) {
        match->status = std::move(status);
        return;
    }
    list.push_back(Step{std::string(label), std::move(status), false});
}

void fail_step(StepList& steps, std::string_view label, std::string_view message) {
    set_step_status(steps, label, StepStatus::failed(std::string(message)));
}

void push_failure(StepList& steps, std::string_view message) {
    const std::lock_guard lock(steps.mutex_);
    steps.steps_.push_back(
        Step{fmt::format("FAILURE: {}", message), StepStatus::failed(std::string(message)), true});
}

std::vector<Step> snapshot_steps(const StepList& steps) {
    const std::lock_guard lock(steps.mutex_);
    return steps.steps_;
}

}  // namespace pn::station
