// The Windows platform layer's one owner of a kernel handle (file, pipe, process, thread, token).
#pragma once

#include <windows.h>

#include <utility>

namespace pn::station::platform {

// An open handle, closed when released or replaced; a move empties its source. Both null and
// INVALID_HANDLE_VALUE count as no handle, as the functions that make handles return either.
class Handle final {
  public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h) {}
    Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            reset();
            h_ = std::exchange(other.h_, nullptr);
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }

    HANDLE get() const { return h_; }
    bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
    // Where a call that hands out a handle writes it (CreatePipe); closes the one held first.
    HANDLE* out() {
        reset();
        return &h_;
    }
    void reset() {
        if (valid()) {
            ::CloseHandle(h_);
        }
        h_ = nullptr;
    }

  private:
    HANDLE h_ = nullptr;
};

}  // namespace pn::station::platform
