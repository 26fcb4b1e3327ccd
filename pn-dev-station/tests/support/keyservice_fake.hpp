// A scripted stand-in for the HTTPS transport: answers requests in order and keeps what it got.
#pragma once

#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pn/station/vopa_http.hpp"

namespace pn::station::testing {

struct FakeExchanges {
    std::mutex mutex;
    std::deque<std::expected<HttpResponse, std::string>> answers;
    std::vector<HttpRequest> requests;

    void answer(std::uint16_t status, std::string body, std::vector<HttpHeader> headers = {}) {
        const std::lock_guard lock(mutex);
        HttpResponse response;
        response.status = status;
        response.body.assign(body.begin(), body.end());
        response.headers = std::move(headers);
        answers.emplace_back(std::move(response));
    }
    // An answer whose body the transport stopped at kMaxResponseBody, as the curl client leaves it.
    void answer_over_cap(std::uint16_t status) {
        const std::lock_guard lock(mutex);
        HttpResponse response;
        response.status = status;
        response.body_failed = true;
        response.body_too_large = true;
        answers.emplace_back(std::move(response));
    }
    // An answer whose transfer failed after the headers, as the curl client leaves it.
    void answer_broken_off(std::uint16_t status, std::string transfer_error) {
        const std::lock_guard lock(mutex);
        HttpResponse response;
        response.status = status;
        response.body_failed = true;
        response.body_error = std::move(transfer_error);
        answers.emplace_back(std::move(response));
    }
    void fail(std::string text) {
        const std::lock_guard lock(mutex);
        answers.emplace_back(std::unexpected(std::move(text)));
    }
    std::vector<HttpRequest> sent() {
        const std::lock_guard lock(mutex);
        return requests;
    }
    std::size_t count() {
        const std::lock_guard lock(mutex);
        return requests.size();
    }
};

class FakeTransport final : public HttpTransport {
  public:
    explicit FakeTransport(std::shared_ptr<FakeExchanges> exchanges)
        : exchanges_(std::move(exchanges)) {}

    std::expected<HttpResponse, std::string> perform(const HttpRequest& request) override {
        const std::lock_guard lock(exchanges_->mutex);
        exchanges_->requests.push_back(request);
        if (exchanges_->answers.empty()) {
            return std::unexpected(std::string("fake: no answer scripted"));
        }
        auto next = std::move(exchanges_->answers.front());
        exchanges_->answers.pop_front();
        return next;
    }

  private:
    std::shared_ptr<FakeExchanges> exchanges_;
};

// The value of a form field, or nullptr.
inline const std::string* form_field(const HttpRequest& request, std::string_view name) {
    for (const auto& [n, v] : request.form) {
        if (n == name) {
            return &v;
        }
    }
    return nullptr;
}

}  // namespace pn::station::testing
