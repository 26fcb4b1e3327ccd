// The open-file dialog through its child-process seam: which programs are started with which
// arguments, and what their exit code and output give.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "pn/station/file_dialog.hpp"

#ifdef _WIN32
#include <windows.h>

#include "pn/transport/platform_text.hpp"
#endif

namespace pn::station {
namespace {

// Answers every start with `answer` and records the commands.
struct FakeRunner {
    ChildOutput answer;
    std::vector<DialogCommand> started;
    DialogRunner runner() {
        return [this](const DialogCommand& command) {
            started.push_back(command);
            return answer;
        };
    }
};

TEST(PowerShellDialog, ProgramArgumentsAndScript) {
    // The given program with "-NoProfile", "-Command" and the dialog script: output as UTF-8
    // without a byte-order mark first, then the dialog, whose filter has the TOML entry first
    // and all files second.
    const std::string program = "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
    const DialogCommand expected{
        program,
        {"-NoProfile", "-Command",
         "[Console]::OutputEncoding = New-Object System.Text.UTF8Encoding $false; "
         "Add-Type -AssemblyName System.Windows.Forms; $d = New-Object "
         "System.Windows.Forms.OpenFileDialog; $d.Filter = '*.toml|*.toml|All files (*.*)|*.*'; "
         "if ($d.ShowDialog() -eq 'OK') { Write-Output $d.FileName }"}};
    EXPECT_EQ(powershell_dialog_command(program), expected);
}

TEST(DialogSeam, EveryProgramIsTriedWhenNoneStarts) {
    // Windows has PowerShell's dialog only; elsewhere zenity comes before kdialog.
    FakeRunner fake{ChildOutput{false, -1, ""}, {}};
    EXPECT_EQ(pick_file_dialog_with(fake.runner()), std::nullopt);
    std::vector<std::string> programs;
    for (const auto& c : fake.started) {
        programs.push_back(c.program);
    }
#ifdef _WIN32
    // The system's own PowerShell by its full path, never a bare name that the search would
    // first look for beside the station or in the current folder.
    std::wstring system_dir(MAX_PATH, L'\0');
    system_dir.resize(
        ::GetSystemDirectoryW(system_dir.data(), static_cast<UINT>(system_dir.size())));
    ASSERT_FALSE(system_dir.empty());
    EXPECT_EQ(programs, (std::vector<std::string>{pn::transport::platform::to_utf8(system_dir) +
                                                  "\\WindowsPowerShell\\v1.0\\powershell.exe"}));
#else
    EXPECT_EQ(programs, (std::vector<std::string>{"zenity", "kdialog"}));
#endif
    EXPECT_EQ(fake.started, file_dialog_commands());
}

struct AnswerCase {
    const char* name;
    ChildOutput answer;
    std::optional<std::string> path;
};
void PrintTo(const AnswerCase& c, std::ostream* os) {
    *os << c.name;
}

class DialogAnswer : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(DialogAnswer, GivesThePathOrNone) {
    // The first program that starts decides; no later one is tried.
    FakeRunner fake{GetParam().answer, {}};
    EXPECT_EQ(pick_file_dialog_with(fake.runner()), GetParam().path);
    ASSERT_EQ(fake.started.size(), 1U);
    EXPECT_EQ(fake.started.front(), file_dialog_commands().front());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DialogAnswer,
    ::testing::Values(
        // The script prints nothing when the dialog is cancelled, and exits with 0.
        AnswerCase{"cancelled", {true, 0, ""}, std::nullopt},
        AnswerCase{"cancelled_with_a_line_break", {true, 0, "\r\n"}, std::nullopt},
        AnswerCase{"failed_with_output", {true, 1, "C:\\x\\vopa-config.toml\r\n"}, std::nullopt},
        AnswerCase{"ascii_path",
                   {true, 0, "C:\\line\\vopa-config.toml\r\n"},
                   "C:\\line\\vopa-config.toml"},
        AnswerCase{"latin_letters",
                   {true, 0, "C:\\Users\\Jürgen\\Prüfstand 2\\vopa-config.toml\r\n"},
                   "C:\\Users\\Jürgen\\Prüfstand 2\\vopa-config.toml"},
        AnswerCase{
            "cjk_letters", {true, 0, "D:\\読取装置\\設定.toml\r\n"}, "D:\\読取装置\\設定.toml"},
        // PowerShell writes to a pipe in the console's code page: not UTF-8 beyond ASCII.
        AnswerCase{"code_page_850_letter",
                   {true, 0, "C:\\Users\\J\x81rgen\\vopa-config.toml\r\n"},
                   "C:\\Users\\J\xEF\xBF\xBDrgen\\vopa-config.toml"},
        AnswerCase{"latin1_letters_and_a_cut_sequence",
                   {true, 0,
                    "C:\\Pr\xFC"
                    "fstand\\\xC3.toml\r\n"},
                   "C:\\Pr\xEF\xBF\xBD"
                   "fstand\\\xEF\xBF\xBD.toml"},
        // A UTF-8 writer that puts a byte-order mark first.
        AnswerCase{"byte_order_mark_first",
                   {true, 0,
                    "\xEF\xBB\xBF"
                    "C:\\Users\\Jürgen\\line\\vopa-config.toml\r\n"},
                   "C:\\Users\\Jürgen\\line\\vopa-config.toml"},
        AnswerCase{"byte_order_mark_only", {true, 0, "\xEF\xBB\xBF\r\n"}, std::nullopt},
        AnswerCase{"second_line_ignored",
                   {true, 0, "C:\\a\\one.toml\r\nC:\\b\\two.toml\r\n"},
                   "C:\\a\\one.toml"}));

}  // namespace
}  // namespace pn::station
