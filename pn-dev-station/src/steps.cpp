/*
 * Keeps a shared list of labelled steps, guarded by a mutex, that a job writes and a reader takes
 * copies of. The free functions change the list under its lock. StepWriter does the same for one
 * attempt, but stops writing for good once its superseded callback reports a newer job. It asks
 * that callback under the list's lock, so a newer job's clear and this job's writes cannot
 * interleave.
 */
#include "pn/station/steps.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace pn::station {
namespace {

// The work of each operation, on entries whose lock the caller holds.

void append(std::vector<Step>& list, std::string_view label, StepStatus status, bool heading) {
    list.push_back(Step{std::string(label), std::move(status), heading});
}

// The search runs from the end, so a label begun twice has its newest entry updated. An unknown
// label is appended as a new entry that is not a heading.
void update(std::vector<Step>& list, std::string_view label, StepStatus status) {
    const auto match =
        std::find_if(list.rbegin(), list.rend(), [&](const Step& s) { return s.label == label; });
    if (match != list.rend()) {
        match->status = std::move(status);
        return;
    }
    append(list, label, std::move(status), false);
}

// A failure is added as a heading labelled "FAILURE: <message>", whose status carries the message
// as well.
void append_failure(std::vector<Step>& list, std::string_view message) {
    append(list, fmt::format("FAILURE: {}", message), StepStatus::failed(std::string(message)),
           true);
}

}  // namespace

SharedSteps make_step_list() {
    return std::make_shared<StepList>();
}

void clear_steps(StepList& steps) {
    const std::lock_guard lock(steps.mutex_);
    steps.steps_.clear();
}

// The list survives only when keep is set and returns true. keep is called with the lock held.
void clear_steps_unless(StepList& steps, const std::function<bool()>& keep) {
    const std::lock_guard lock(steps.mutex_);
    if (!keep || !keep()) {
        steps.steps_.clear();
    }
}

void push_heading(StepList& steps, std::string_view label) {
    push_heading(steps, label, StepStatus::pending());
}

void push_heading(StepList& steps, std::string_view label, StepStatus status) {
    const std::lock_guard lock(steps.mutex_);
    append(steps.steps_, label, std::move(status), true);
}

void begin_step(StepList& steps, std::string_view label) {
    const std::lock_guard lock(steps.mutex_);
    append(steps.steps_, label, StepStatus::in_progress(), false);
}

void set_step_status(StepList& steps, std::string_view label, StepStatus status) {
    const std::lock_guard lock(steps.mutex_);
    update(steps.steps_, label, std::move(status));
}

// The lock is taken inside set_step_status.
void fail_step(StepList& steps, std::string_view label, std::string_view message) {
    set_step_status(steps, label, StepStatus::failed(std::string(message)));
}

void push_failure(StepList& steps, std::string_view message) {
    const std::lock_guard lock(steps.mutex_);
    append_failure(steps.steps_, message);
}

// Returns a copy made under the lock, so the caller can read the steps without holding it.
std::vector<Step> snapshot_steps(const StepList& steps) {
    const std::lock_guard lock(steps.mutex_);
    return steps.steps_;
}

// Once true, the answer stays true and the callback is not asked again. A writer without a
// callback never stops.
bool StepWriter::stopped() {
    if (!stopped_ && superseded_ && superseded_()) {
        stopped_ = true;
    }
    return stopped_;
}

template <typename F>
void StepWriter::write(F&& change) {
    // stopped_ belongs to this writer alone and is read here without the lock as a quick exit. The
    // callback is asked afterwards, under the lock.
    if (steps_ == nullptr || stopped_) {
        return;
    }
    const std::lock_guard lock(steps_->mutex_);
    // Asked with the lock held: a newer job's clear either comes later and removes this entry,
    // or came first, after its fob was counted, and then this job is superseded here.
    if (stopped()) {
        return;
    }
    // Every StepWriter change, including clear, goes through this one locked path.
    std::forward<F>(change)(steps_->steps_);
}

void StepWriter::clear() {
    write([](std::vector<Step>& list) { list.clear(); });
}

void StepWriter::heading(std::string_view label) {
    heading(label, StepStatus::pending());
}

void StepWriter::heading(std::string_view label, StepStatus status) {
    write([&](std::vector<Step>& list) { append(list, label, std::move(status), true); });
}

void StepWriter::begin(std::string_view label) {
    write([&](std::vector<Step>& list) { append(list, label, StepStatus::in_progress(), false); });
}

void StepWriter::set(std::string_view label, StepStatus status) {
    write([&](std::vector<Step>& list) { update(list, label, std::move(status)); });
}

void StepWriter::done(std::string_view label) {
    set(label, StepStatus::done());
}

void StepWriter::fail(std::string_view label, std::string_view message) {
    set(label, StepStatus::failed(std::string(message)));
}

void StepWriter::failure(std::string_view message) {
    write([&](std::vector<Step>& list) { append_failure(list, message); });
}

}  // namespace pn::station
