// The platform layer's handle owner: exactly one owner closes a handle, once, and a handle it
// gives up or replaces is closed at that moment.
#include "handle_windows.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <utility>

namespace pn::station::platform {
namespace {

bool is_open(HANDLE h) {
    DWORD flags = 0;
    return ::GetHandleInformation(h, &flags) != 0;
}

HANDLE new_event() {
    return ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

TEST(WindowsHandle, AMoveHandsTheHandleOverAndEmptiesItsSource) {
    const HANDLE raw = new_event();
    ASSERT_NE(raw, nullptr) << ::GetLastError();
    {
        Handle first(raw);
        Handle second(std::move(first));
        EXPECT_FALSE(first.valid());  // NOLINT(bugprone-use-after-move): the emptied source
        EXPECT_EQ(second.get(), raw);
        first.reset();  // an empty owner closes nothing
        EXPECT_TRUE(is_open(raw));
    }
    EXPECT_FALSE(is_open(raw));
}

TEST(WindowsHandle, ReplacingAHandleClosesTheOldOne) {
    // By move assignment and by handing its slot to a call that writes a handle.
    const HANDLE old_one = new_event();
    const HANDLE new_one = new_event();
    ASSERT_NE(old_one, nullptr) << ::GetLastError();
    ASSERT_NE(new_one, nullptr) << ::GetLastError();
    Handle held(old_one);
    held = Handle(new_one);
    EXPECT_FALSE(is_open(old_one));
    EXPECT_TRUE(is_open(new_one));

    HANDLE* slot = held.out();
    EXPECT_FALSE(is_open(new_one));
    EXPECT_EQ(*slot, nullptr);
    HANDLE read_end = nullptr;
    ASSERT_NE(::CreatePipe(&read_end, slot, nullptr, 0), 0) << ::GetLastError();
    const Handle read_owner(read_end);
    EXPECT_TRUE(held.valid());
    EXPECT_TRUE(is_open(held.get()));
}

TEST(WindowsHandle, AFailedOpenIsNoHandle) {
    // CreateFileW fails with INVALID_HANDLE_VALUE, most other calls with null: neither is closed.
    const Handle failed(::CreateFileW(L"Z:\\no\\such\\folder\\file", GENERIC_READ, 0, nullptr,
                                      OPEN_EXISTING, 0, nullptr));
    EXPECT_FALSE(failed.valid());
    EXPECT_FALSE(Handle().valid());
}

}  // namespace
}  // namespace pn::station::platform
