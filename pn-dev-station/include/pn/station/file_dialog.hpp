// The open-file dialog of the "Browse..." button: a helper program of the desktop, started as a
// child process, prints the chosen path. Blocks until the dialog closes.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pn::station {

// One program to try, with its arguments.
struct DialogCommand {
    std::string program;  // an absolute path, or a name looked up on the search path
    std::vector<std::string> args;
    friend bool operator==(const DialogCommand&, const DialogCommand&) = default;
};

// What a child run gave.
struct ChildOutput {
    bool started = false;  // false: the program could not be started (not installed)
    int exit_code = -1;
    std::string out;  // standard output; standard error is discarded
};

// The dialog programs of this platform, in the order they are tried (platform layer): on Windows
// the file dialog of the system's own PowerShell, named by its path under the system directory
// (none when that directory is unknown); zenity, then kdialog elsewhere. Each filters on TOML
// files, with all files second.
std::vector<DialogCommand> file_dialog_commands();

// PowerShell's open-file dialog, the dialog program of Windows, run by `program`. The script
// has PowerShell print the path as UTF-8.
DialogCommand powershell_dialog_command(std::string program);

// Runs the program and waits for its end (platform layer). On Windows a program that was not
// started leaves the failing call's code for GetLastError right after the return.
ChildOutput run_dialog_program(const DialogCommand& command);

// Starts one dialog program and waits for it: run_dialog_program, or a stand-in in tests.
using DialogRunner = std::function<ChildOutput(const DialogCommand&)>;

// The path in a dialog's output, decoded as UTF-8 with every ill-formed sequence replaced by
// U+FFFD: the first line of the output, without a leading byte-order mark (U+FEFF) and with white
// space trimmed at both ends; nothing when that is empty (a cancelled dialog prints nothing).
std::optional<std::string> path_from_dialog_output(std::string_view out);

// Tries the programs in order until one starts: its chosen path, or nothing when it exits with
// a status other than 0 (cancelled or failed) or prints no path. Nothing either when no program
// can be started. Shows and logs nothing.
std::optional<std::string> pick_file_dialog();
std::optional<std::string> pick_file_dialog_with(const DialogRunner& run);

}  // namespace pn::station
