// Captures the log events of the station while a test runs.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "pn/log/log.hpp"

namespace pn::station::testing {

struct CapturedEvent {
    pn::log::Level level;
    std::string target;
    std::string message;
};

class CapturedLog {
  public:
    // Sets a debug filter for the station's events and installs a callback that appends a copy of
    // each event under the mutex. The callback captures `this`, so the object must stay where it
    // is: copying is deleted, and no move is declared.
    CapturedLog() {
        // Dereferences the parse result directly, so the filter text must parse.
        pn::log::set_filter(*pn::log::Filter::parse("pn_dev_station=debug"));
        pn::log::set_capture([this](const pn::log::Event& event) {
            const std::lock_guard lock(mutex_);
            events_.push_back({event.level, std::string(event.target), event.message});
        });
    }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;
    // Clears the capture before restoring the default filter, so no callback can reach this
    // object's members once they are destroyed.
    ~CapturedLog() {
        pn::log::set_capture({});
        pn::log::set_filter(pn::log::Filter::defaults());
    }

    // Returns a copy taken under the lock, so callers can iterate without holding the mutex while
    // the station keeps logging.
    std::vector<CapturedEvent> events() const {
        const std::lock_guard lock(mutex_);
        return events_;
    }
    // Keeps capture order and matches the level exactly.
    std::vector<std::string> messages(pn::log::Level level) const {
        std::vector<std::string> out;
        for (const auto& e : events()) {
            if (e.level == level) {
                out.push_back(e.message);
            }
        }
        return out;
    }
    // True only when a whole message at that level equals `message`; substrings do not count.
    bool has(pn::log::Level level, const std::string& message) const {
        const auto all = messages(level);
        return std::find(all.begin(), all.end(), message) != all.end();
    }
    void clear() {
        const std::lock_guard lock(mutex_);
        events_.clear();
    }

  private:
    mutable std::mutex mutex_;
    std::vector<CapturedEvent> events_;
};

}  // namespace pn::station::testing
