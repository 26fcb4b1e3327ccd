// The "nfc-dispatch" thread: turns reader events into window messages and starts one job per
// detected card. Also the registry of running job threads, so that shutdown can wait for them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "pn/station/fob_job.hpp"
#include "pn/station/station_context.hpp"
#include "pn/transport/message_channel.hpp"
#include "pn/transport/pcsc.hpp"

namespace pn::station {

// The job threads that are running. Finished threads are joined when the next one starts and
// at shutdown; a job is never left to run past the registry's `join_all`.
class JobRegistry final {
  public:
    // Starts a thread; tests pass one that fails. Throws std::system_error like std::thread.
    using ThreadStarter = std::function<std::thread(std::function<void()>)>;

    JobRegistry();
    explicit JobRegistry(ThreadStarter starter);
    JobRegistry(const JobRegistry&) = delete;
    JobRegistry& operator=(const JobRegistry&) = delete;
    // Joins whatever is still running.
    ~JobRegistry();

    // Runs `body` on a new thread. Fails with "failed to spawn thread: {}" (the system's text),
    // or "failed to spawn thread: shutting down" once join_all has begun; `body` is then
    // released without running.
    std::expected<void, std::string> spawn(std::function<void()> body);

    // Refuses new jobs, then waits for every running one to end.
    void join_all();

    // Jobs started and not yet ended.
    std::size_t running() const;

  private:
    struct Entry {
        std::thread thread;
        bool finished = false;
    };
    void reap_finished_locked(std::list<Entry>& out);

    ThreadStarter starter_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::list<Entry> entries_;  // guarded by mutex_
    bool closed_ = false;       // guarded by mutex_
};

using SharedJobRegistry = std::shared_ptr<JobRegistry>;

// Everything the dispatch thread is started with.
struct Dispatcher {
    transport::Receiver<transport::ReaderEvent> events;
    UiSender ui_tx;
    SharedRunCounter run_counter;
    SharedContextSlot shared_context;
    SharedJobRegistry jobs;
    std::shared_ptr<transport::PcscApi> api = transport::system_pcsc_api();
    // What each job runs; tests replace it.
    std::function<void(FobJob)> job_body = run_fob_job;
};

// The dispatch loop: returns when the event channel is closed and drained. A job thread that
// cannot be started is logged at ERROR and reported as UiMessage::Error, both with the text
// "failed to spawn thread: {}", and the loop goes on.
void dispatch_reader_events(Dispatcher dispatcher);

// Starts "nfc-dispatch" running dispatch_reader_events. The thread ends by itself once the
// reader monitor has ended; join it after the monitor. Fails with "failed to spawn thread: {}".
std::expected<std::thread, std::string> start_dispatcher(Dispatcher dispatcher);

// At application shutdown, after the monitor has stopped: makes every running job stale (it
// stops at its next step and delivers nothing) and waits for all of them.
void shutdown_jobs(RunCounter& run_counter, JobRegistry& jobs);

}  // namespace pn::station
