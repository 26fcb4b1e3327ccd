// Starting a real child process through the platform layer: its arguments arrive as given
// (spaces, quotes, backslashes, letters beyond ASCII), its standard output is captured byte for
// byte and its exit code is returned; standard error is not captured and nothing waits on input.
// On Windows the child inherits no handle but its standard ones, and a program that was not
// started leaves the system's reason as the last-error code.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "pn/station/file_dialog.hpp"
#include "process.hpp"
#include "support/path_text.hpp"

#ifdef _WIN32
#include <windows.h>

#include "handle_windows.hpp"
#endif

namespace pn::station {
namespace {

using testing::utf8;

// The helper program, built beside this test program.
std::filesystem::path helper_program() {
#ifdef _WIN32
    std::wstring self(MAX_PATH, L'\0');
    self.resize(::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
    return std::filesystem::path(self).parent_path() / "pn-child-echo.exe";
#else
    return std::filesystem::canonical("/proc/self/exe").parent_path() / "pn-child-echo";
#endif
}

// A child run and, when it did not start, why: on Windows the last-error code that
// run_dialog_program leaves, read at once; elsewhere the platform layer gives no reason.
struct ChildRun : ChildOutput {
    unsigned long error;
    std::string failure;
};

ChildRun run_program(const DialogCommand& command) {
    ChildRun run{run_dialog_program(command), 0, {}};
    if (!run.started) {
#ifdef _WIN32
        run.error = ::GetLastError();
        run.failure = "not started: system error " + std::to_string(run.error);
#else
        run.failure = "not started";
#endif
    }
    return run;
}

ChildRun run_helper(const std::vector<std::string>& args) {
    return run_program({utf8(helper_program()), args});
}

struct ArgumentCase {
    const char* name;
    std::string arg;
};
void PrintTo(const ArgumentCase& c, std::ostream* os) {
    *os << c.name;
}

class ChildArguments : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(ChildArguments, ArriveUnchanged) {
    // The child sees exactly the argument given and prints it back.
    const ChildRun result = run_helper({"0", GetParam().arg});
    ASSERT_TRUE(result.started) << result.failure;
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, GetParam().arg + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChildArguments,
    ::testing::Values(ArgumentCase{"plain", "vopa-config.toml"},
                      ArgumentCase{"with_spaces", "  two  spaces  "}, ArgumentCase{"tab", "a\tb"},
                      ArgumentCase{"double_quotes", "say \"hi\""}, ArgumentCase{"lone_quote", "\""},
                      ArgumentCase{"backslashes_inside", "C:\\line one\\vopa-config.toml"},
                      ArgumentCase{"trailing_backslash", "C:\\line one\\"},
                      ArgumentCase{"trailing_backslashes", "C:\\line\\\\"},
                      ArgumentCase{"backslash_before_quote", "a\\\"b"},
                      ArgumentCase{"single_quotes_and_braces", "'{}|*.toml' $d; {x}"},
                      ArgumentCase{"latin_letters", "Prüfstand Jürgen Çağrı"},
                      ArgumentCase{"cjk_letters", "読取装置 リーダー"},
                      ArgumentCase{"outside_the_bmp", "fob \xF0\x9F\x94\x91 key"},
                      ArgumentCase{"dialog_script",
                                   powershell_dialog_command("powershell.exe").args.at(2)}));

TEST(ChildProcess, EmptyArgumentStaysAnArgument) {
    // An empty argument between two others is still one argument of its own.
    const ChildRun result = run_helper({"0", "a", "", "b"});
    ASSERT_TRUE(result.started) << result.failure;
    EXPECT_EQ(result.out, "a\n\nb\n");
}

TEST(ChildProcess, ExitCodeIsReturned) {
    for (const int code : {0, 1, 42}) {
        const ChildRun result = run_helper({std::to_string(code), "out"});
        ASSERT_TRUE(result.started) << result.failure;
        EXPECT_EQ(result.exit_code, code);
        EXPECT_EQ(result.out, "out\n") << "exit code " << code;
    }
}

TEST(ChildProcess, OutputIsCapturedAsBytesAndStandardErrorIsNot) {
    // Bytes that are not UTF-8 reach the caller unchanged; decoding is the caller's business.
    const ChildRun result = run_helper({"0", "hex:43ff3afe0d0a"});
    ASSERT_TRUE(result.started) << result.failure;
    EXPECT_EQ(result.out, std::string("C\xff:\xfe\r\n"));
}

TEST(ChildProcess, ZeroLengthWritesDoNotEndTheOutput) {
    // Empty writes before and between the lines (on Windows each completes a read with 0 bytes;
    // Wine 8 passes them over): the whole output still arrives.
    const ChildRun result =
        run_helper({"0", "hex:", "C:\\Users\\Jürgen\\vopa-config.toml", "hex:", "hex:", "second"});
    ASSERT_TRUE(result.started) << result.failure;
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "C:\\Users\\Jürgen\\vopa-config.toml\nsecond\n");
}

TEST(ChildProcess, LongOutputIsCapturedWhole) {
    // Far more than one pipe buffer: the child must not block on a full pipe.
    const ChildRun result = run_helper({"0", "repeat:50000:0123456789"});
    ASSERT_TRUE(result.started) << result.failure;
    EXPECT_EQ(result.exit_code, 0);
    ASSERT_EQ(result.out.size(), 500000U);
    EXPECT_EQ(result.out.find_first_not_of("0123456789"), std::string::npos);
}

TEST(ChildProcess, ProgramOnAPathWithLettersBeyondAscii) {
    // The program itself lies in a folder whose name is not ASCII and holds spaces.
    const auto dir = std::filesystem::temp_directory_path() /
                     std::filesystem::path(
                         u8"pn Prüfstand 読取 " +
                         std::filesystem::path(std::to_string(platform::process_id())).u8string());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const auto copy = dir / helper_program().filename();
    std::filesystem::copy_file(helper_program(), copy);
    const ChildRun result = run_program({utf8(copy), {"7", utf8(dir)}});
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(result.started) << result.failure;
    EXPECT_EQ(result.exit_code, 7);
    EXPECT_EQ(result.out, utf8(dir) + "\n");
}

#ifdef _WIN32
TEST(ChildProcess, OnlyItsStandardHandlesAreInherited) {
    // A handle that this process made inheritable is not open in the child.
    const auto file = std::filesystem::temp_directory_path() /
                      ("pn-inherit-marker-" + std::to_string(platform::process_id()) + ".tmp");
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const platform::Handle handle(::CreateFileW(
        file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        &inherit, CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE, nullptr));
    ASSERT_TRUE(handle.valid());
    // The child's check names this file when the handle is open.
    const std::string marker = utf8(file.filename());
    std::wstring seen(1024, L'\0');
    seen.resize(::GetFinalPathNameByHandleW(handle.get(), seen.data(), 1024, 0));
    ASSERT_NE(utf8(std::filesystem::path(seen)).find(marker), std::string::npos);

    std::ostringstream value;
    value << std::hex << reinterpret_cast<std::uintptr_t>(handle.get());
    const ChildRun result = run_helper({"0", "handle:" + value.str(), "end"});
    ASSERT_TRUE(result.started) << result.failure;
    EXPECT_EQ(result.out.find(marker), std::string::npos) << result.out;
    EXPECT_TRUE(result.out.ends_with("\nend\n")) << result.out;
}
#endif

TEST(ChildProcess, MissingProgramIsNotStarted) {
    const ChildRun result = run_program({"pn-no-such-dialog-program", {"x"}});
    EXPECT_FALSE(result.started);
    EXPECT_TRUE(result.out.empty());
#ifdef _WIN32
    // The reason is the failed start's own, not that of a call made after it.
    EXPECT_EQ(result.error, static_cast<unsigned long>(ERROR_FILE_NOT_FOUND)) << result.failure;
#endif
}

}  // namespace
}  // namespace pn::station
