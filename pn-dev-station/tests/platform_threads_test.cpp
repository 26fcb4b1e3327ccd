// Threads as the platform layer makes them: names that the system reports back, and the stack
// a fob job runs on.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstddef>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "platform.hpp"
#include "pn/station/dispatch.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace pn::station {
namespace {

// 2 << 20 is 2,097,152 bytes, exactly 2 MiB, the smallest stack the job test accepts.
constexpr std::size_t kJobStack = std::size_t{2} << 20;

#ifdef _WIN32
using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);

// Looked up at run time: Wine may lack it.
GetDescription get_thread_description() {
    // GetModuleHandleW only finds modules already loaded, so nothing extra is loaded. Returns the
    // first module that exports the function, or nullptr if neither does.
    for (const wchar_t* dll : {L"kernelbase.dll", L"kernel32.dll"}) {
        if (HMODULE module = ::GetModuleHandleW(dll)) {
            if (auto* f = ::GetProcAddress(module, "GetThreadDescription")) {
                // The cast goes through void* to turn the generic procedure pointer into the typed
                // function pointer.
                return reinterpret_cast<GetDescription>(reinterpret_cast<void*>(f));
            }
        }
    }
    return nullptr;
}

// Returns nullopt when the function is missing or fails, which the tests turn into a skip rather
// than a failure.
std::optional<std::string> thread_name(HANDLE thread) {
    const GetDescription get = get_thread_description();
    PWSTR wide = nullptr;
    if (get == nullptr || FAILED(get(thread, &wide))) {
        return std::nullopt;
    }
    // With a length of -1 the wide text is taken as NUL-terminated, and this sizing call returns
    // the byte count including the NUL.
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    // Sized without the NUL; a result of 0 or less gives an empty name.
    std::string name(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
    // Writes all n bytes, NUL included, where the last one lands on the string's own terminator
    // slot.
    if (n > 1) {
        ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, name.data(), n, nullptr, nullptr);
    }
    ::LocalFree(wide);
    return name;
}
std::optional<std::string> current_thread_name() {
    return thread_name(::GetCurrentThread());
}
std::optional<std::string> thread_name(std::thread& thread) {
    // The Windows handle behind the pthread that the std::thread wraps.
    return thread_name(::pthread_gethandle(thread.native_handle()));
}
// Skip reason reported when names cannot be read back on this platform.
constexpr const char* kNoReadBack = "this Wine has no GetThreadDescription";

// The stack reserved for the calling thread.
std::size_t current_stack_size() {
    // The reserved stack size is the distance between the high and low limits reported for the
    // calling thread.
    ULONG_PTR low = 0;
    ULONG_PTR high = 0;
    ::GetCurrentThreadStackLimits(&low, &high);
    return static_cast<std::size_t>(high - low);
}
#else
// The buffer starts zeroed; a non-zero return from pthread_getname_np gives nullopt.
std::optional<std::string> thread_name(pthread_t thread) {
    char name[64] = {};
    if (::pthread_getname_np(thread, name, sizeof name) != 0) {
        return std::nullopt;
    }
    return std::string(name);
}
std::optional<std::string> current_thread_name() {
    return thread_name(::pthread_self());
}
std::optional<std::string> thread_name(std::thread& thread) {
    return thread_name(thread.native_handle());
}
constexpr const char* kNoReadBack = "pthread_getname_np failed";

// Returns 0 when the thread's attributes cannot be read, which fails the 2 MiB check instead of
// passing it.
std::size_t current_stack_size() {
    pthread_attr_t attr;
    std::size_t size = 0;
    if (::pthread_getattr_np(::pthread_self(), &attr) == 0) {
        ::pthread_attr_getstacksize(&attr, &size);
        ::pthread_attr_destroy(&attr);
    }
    return size;
}
#endif

// The name is set and read inside the new thread, and join() ends that thread before seen,
// captured by reference, is returned.
std::optional<std::string> name_in_new_thread(const char* name) {
    std::optional<std::string> seen;
    std::thread([&] {
        platform::name_current_thread(name);
        seen = current_thread_name();
    }).join();
    return seen;
}

TEST(ThreadName, IsReportedBackBySystem) {
    const auto seen = name_in_new_thread("nfc-monitor");
    if (!seen) {
        GTEST_SKIP() << kNoReadBack;
    }
    EXPECT_EQ(*seen, "nfc-monitor");
}

#ifdef _WIN32
TEST(ThreadName, LettersBeyondAsciiSurviveTheWideForm) {
    // Windows keeps the name as UTF-16: every letter comes back.
    const auto seen = name_in_new_thread("lecteur-é-読取");
    if (!seen) {
        GTEST_SKIP() << kNoReadBack;
    }
    EXPECT_EQ(*seen, "lecteur-é-読取");
}
#endif

// One event is sent and one UI message awaited, so the dispatch thread has already run and named
// itself when its name is read. Moving the sender into a scope that ends closes the channel, so
// the loop stops and join() returns.
TEST(ThreadName, DispatchThreadIsNamed) {
    // The running dispatch thread carries "nfc-dispatch" once it has handled an event.
    auto [events_tx, events_rx] = transport::make_channel<transport::ReaderEvent>();
    auto [ui_tx, ui_rx] = transport::make_channel<UiMessage>();
    auto thread = start_dispatcher(
        Dispatcher{std::move(events_rx), std::move(ui_tx), std::make_shared<RunCounter>(),
                   std::make_shared<StationContextSlot>(), std::make_shared<JobRegistry>(),
                   transport::system_pcsc_api(), run_fob_job});
    ASSERT_TRUE(thread.has_value()) << thread.error();
    events_tx.send(transport::ReaderEvent::no_readers());
    ASSERT_TRUE(ui_rx.recv().has_value());
    const auto seen = thread_name(*thread);
    { auto closed = std::move(events_tx); }
    thread->join();
    if (!seen) {
        GTEST_SKIP() << kNoReadBack;
    }
    EXPECT_EQ(*seen, "nfc-dispatch");
}

// The job function is swapped for a lambda that reports its own thread's stack through a promise.
// The sender is closed before dispatch_reader_events runs on this thread, so the loop handles the
// one card and returns. join_all waits for the job thread, and get() then has the value.
TEST(JobThread, HasAtLeastTwoMebibytesOfStack) {
    // A fob job runs on a thread started by the dispatch loop, with a stack of 2 MiB or more.
    auto [events_tx, events_rx] = transport::make_channel<transport::ReaderEvent>();
    auto [ui_tx, ui_rx] = transport::make_channel<UiMessage>();
    auto jobs = std::make_shared<JobRegistry>();
    std::promise<std::size_t> stack;
    auto measured = stack.get_future();
    Dispatcher d{std::move(events_rx),
                 std::move(ui_tx),
                 std::make_shared<RunCounter>(),
                 std::make_shared<StationContextSlot>(),
                 jobs,
                 transport::system_pcsc_api(),
                 [&stack](FobJob) { stack.set_value(current_stack_size()); }};
    events_tx.send(transport::ReaderEvent::card_present("Virtual PCD 00 00"));
    { auto closed = std::move(events_tx); }
    dispatch_reader_events(std::move(d));
    jobs->join_all();
    const std::size_t size = measured.get();
    // Writes the measured size into the test report, so the actual figure is visible even when the
    // test passes.
    RecordProperty("job_stack_bytes", std::to_string(size));
    EXPECT_GE(size, kJobStack);
}

}  // namespace
}  // namespace pn::station
