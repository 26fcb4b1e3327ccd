// A decorator of the key-service client's HTTP seam for tests and benchmarks: passes every
// exchange on, keeps the last crypto container received and adds up the time spent waiting.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

#include "pn/station/vopa_client.hpp"
#include "pn/station/vopa_http.hpp"

namespace pn::station::testing {

class RecordingHttp final : public HttpTransport {
  public:
    struct Record {
        pn::bytes::Bytes last_container;
        std::chrono::nanoseconds waiting{0};
        int requests = 0;
    };

    explicit RecordingHttp(std::unique_ptr<HttpTransport> inner) : inner_(std::move(inner)) {}

    std::expected<HttpResponse, std::string> perform(const HttpRequest& request) override {
        const auto start = std::chrono::steady_clock::now();
        auto response = inner_->perform(request);
        const auto took = std::chrono::steady_clock::now() - start;
        const std::lock_guard lock(mutex_);
        record_.waiting += took;
        ++record_.requests;
        if (response && response->status / 100 == 2 && request.url.ends_with("/cryptoContainers")) {
            record_.last_container = response->body;
        }
        return response;
    }

    Record record() const {
        const std::lock_guard lock(mutex_);
        return record_;
    }
    void reset() {
        const std::lock_guard lock(mutex_);
        record_ = Record{};
    }

  private:
    std::unique_ptr<HttpTransport> inner_;
    mutable std::mutex mutex_;
    Record record_;
};

// Puts a RecordingHttp in front of the connection's transport; returns it (owned by the client).
inline RecordingHttp* install_recording_http(LockedVopaClient& client) {
    auto guard = client.lock();
    if (!guard) {
        return nullptr;
    }
    auto recorder = std::make_unique<RecordingHttp>(std::move((*guard)->http));
    RecordingHttp* raw = recorder.get();
    (*guard)->http = std::move(recorder);
    return raw;
}

}  // namespace pn::station::testing
