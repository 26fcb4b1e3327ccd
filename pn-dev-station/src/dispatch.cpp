/*
 * Turns reader events into UI messages and, for each card that appears, a fob job on its own
 * thread. start_dispatcher runs dispatch_reader_events on a named thread; that loop fills in a
 * default run counter and job body when they are absent and runs until the event channel yields
 * nothing. start_job raises the run counter and hands a FobJob either to the JobRegistry or to a
 * detached thread. The registry keeps one list entry per thread under a single mutex; finished
 * entries are joined on the next spawn or by join_all, which also refuses later spawns.
 */
#include "pn/station/dispatch.hpp"

#include <fmt/format.h>

#include <system_error>
#include <utility>

#include "platform.hpp"
#include "pn/log/log.hpp"

namespace pn::station {
namespace {

constexpr std::string_view kTarget = "pn_dev_station::nfc_reader";

std::thread start_std_thread(std::function<void()> body) {
    return std::thread(std::move(body));
}

std::string spawn_failure(std::string_view why) {
    return fmt::format("failed to spawn thread: {}", why);
}

// If the thread cannot start, the error is logged and sent to the UI, and the job never runs.
void start_job(Dispatcher& d, std::string reader_name) {
    bool provision_mode = false;
    const std::uint64_t generation = d.run_counter->count_card([&](std::uint64_t) {
        // Tested with the counter raised, announced in the same step.
        provision_mode = d.shared_context && d.shared_context->has_context();
        static_cast<void>(d.ui_tx.send(UiMessage::fob_detected()));
    });
    FobJob job{d.ui_tx,
               std::move(reader_name),
               d.shared_context,
               d.run_counter,
               generation,
               provision_mode,
               d.api,
               nullptr};
    // The closure owns the job and moves it into job_body on its single call.
    auto body = [run = d.job_body, job = std::move(job)]() mutable { run(std::move(job)); };
    std::expected<void, std::string> started;
    if (d.jobs) {
        started = d.jobs->spawn(std::move(body));
    } else {
        // Without a registry the thread is detached: nothing joins it, and shutdown_jobs does not
        // wait for it.
        try {
            std::thread(std::move(body)).detach();
        } catch (const std::system_error& e) {
            started = std::unexpected(spawn_failure(e.what()));
        }
    }
    if (!started) {
        PN_ERROR(kTarget, "{}", started.error());
        static_cast<void>(d.ui_tx.send(UiMessage::error(started.error())));
    }
}

}  // namespace

JobRegistry::JobRegistry() : starter_(start_std_thread) {}

JobRegistry::JobRegistry(ThreadStarter starter)
    : starter_(starter ? std::move(starter) : ThreadStarter(start_std_thread)) {}

JobRegistry::~JobRegistry() {
    join_all();
}

// The caller must hold mutex_. next is taken before the splice because the splice moves the
// current node into out; splice relinks nodes without copying, so each Entry and its thread handle
// move intact.
void JobRegistry::reap_finished_locked(std::list<Entry>& out) {
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->finished) {
            auto next = std::next(it);
            out.splice(out.end(), entries_, it);
            it = next;
        } else {
            ++it;
        }
    }
}

// The entry is created before its thread starts so the wrapped body can reach it through a list
// iterator, which other inserts and erases leave valid. The starter runs with the mutex held, so a
// body that ends at once waits at its own lock until spawn has stored the thread handle. Only
// std::system_error from the starter is caught, and then the entry is removed again.
std::expected<void, std::string> JobRegistry::spawn(std::function<void()> body) {
    std::list<Entry> finished;
    std::expected<void, std::string> outcome;
    {
        const std::lock_guard lock(mutex_);
        reap_finished_locked(finished);
        if (closed_) {
            outcome = std::unexpected(spawn_failure("shutting down"));
        } else {
            entries_.emplace_back();
            const auto entry = std::prev(entries_.end());
            // Capturing this requires the registry to outlive every thread it started; the
            // destructor's join_all waits for them.
            auto wrapped = [this, entry, body = std::move(body)]() mutable {
                try {
                    body();
                } catch (...) {
                    // a job catches its own failures; this is the last line
                }
                body = nullptr;  // release the job's references before reporting the end
                {
                    const std::lock_guard done(mutex_);
                    entry->finished = true;
                }
                changed_.notify_all();
            };
            try {
                entry->thread = starter_(std::move(wrapped));
            } catch (const std::system_error& e) {
                entries_.erase(entry);
                outcome = std::unexpected(spawn_failure(e.what()));
            }
        }
    }
    // Threads that have marked themselves finished are at most returning: joined outside the
    // lock they take at their end.
    for (auto& e : finished) {
        if (e.thread.joinable()) {
            e.thread.join();
        }
    }
    return outcome;
}

// Sets closed_ so any later spawn fails with "shutting down", then waits until every entry is
// finished and joins them outside the lock. A second call, such as the destructor's after
// shutdown_jobs, finds an empty list and returns at once.
void JobRegistry::join_all() {
    std::list<Entry> all;
    {
        std::unique_lock lock(mutex_);
        closed_ = true;
        changed_.wait(lock, [&] {
            for (const auto& e : entries_) {
                if (!e.finished) {
                    return false;
                }
            }
            return true;
        });
        all.swap(entries_);
    }
    for (auto& e : all) {
        if (e.thread.joinable()) {
            e.thread.join();
        }
    }
}

// A snapshot only: jobs may finish or start as soon as the lock is released.
std::size_t JobRegistry::running() const {
    const std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& e : entries_) {
        n += e.finished ? 0 : 1;
    }
    return n;
}

void dispatch_reader_events(Dispatcher dispatcher) {
    if (!dispatcher.run_counter) {
        dispatcher.run_counter = std::make_shared<RunCounter>();
    }
    if (!dispatcher.job_body) {
        dispatcher.job_body = run_fob_job;
    }
    // The loop ends only when recv yields nothing; the results of the UI sends are ignored.
    while (auto event = dispatcher.events.recv()) {
        switch (event->kind()) {
            case transport::ReaderEvent::Kind::NoReaders:
                static_cast<void>(dispatcher.ui_tx.send(
                    UiMessage::reader_update(ReaderState{ReaderState::NoReaders{}})));
                break;
            case transport::ReaderEvent::Kind::CardPresent:
                start_job(dispatcher, event->reader());
                break;
            case transport::ReaderEvent::Kind::CardRemoved:
                static_cast<void>(
                    dispatcher.ui_tx.send(UiMessage::fob_removed(dispatcher.run_counter->value())));
                break;
            case transport::ReaderEvent::Kind::Error:
                static_cast<void>(dispatcher.ui_tx.send(UiMessage::error(event->text())));
                break;
        }
    }
}

std::expected<std::thread, std::string> start_dispatcher(Dispatcher dispatcher) {
    try {
        return std::thread([d = std::move(dispatcher)]() mutable {
            platform::name_current_thread("nfc-dispatch");
            try {
                dispatch_reader_events(std::move(d));
            } catch (...) {
                // ends the thread quietly; its channel ends are released on the way out
            }
        });
    } catch (const std::system_error& e) {
        return std::unexpected(spawn_failure(e.what()));
    }
}

// Because join_all closes the registry first, a card that appears while it waits gets a "shutting
// down" error rather than a new thread, when the dispatcher uses this same registry.
void shutdown_jobs(RunCounter& run_counter, JobRegistry& jobs) {
    run_counter.retire();
    jobs.join_all();
}

}  // namespace pn::station
