#include "pn/station/file_dialog.hpp"

#include <fmt/format.h>

#include <utility>

#include "pn/bytes/codec.hpp"

namespace pn::station {

DialogCommand powershell_dialog_command(std::string program) {
    // Each filter entry is "description|pattern": TOML files first, all files second. Redirected,
    // PowerShell writes in the console's code page unless told otherwise; UTF8Encoding($false)
    // is UTF-8 without the byte-order mark that [Text.Encoding]::UTF8 would write first.
    const std::string toml = fmt::format("*.{}", "toml");
    const std::string script = fmt::format(
        "[Console]::OutputEncoding = New-Object System.Text.UTF8Encoding $false; "
        "Add-Type -AssemblyName System.Windows.Forms; $d = New-Object "
        "System.Windows.Forms.OpenFileDialog; $d.Filter = '{}|All files (*.*)|*.*'; if "
        "($d.ShowDialog() -eq 'OK') {{ Write-Output $d.FileName }}",
        fmt::format("{}|{}", toml, toml));
    return {std::move(program), {"-NoProfile", "-Command", script}};
}

std::optional<std::string> path_from_dialog_output(std::string_view out) {
    // A path that is not UTF-8 is still shown (with U+FFFD in it), so that reading it fails in
    // view of the operator instead of the button doing nothing.
    const std::string decoded = bytes::utf8_lossy(bytes::bytes_of(out));
    std::string_view text = decoded;
    // A UTF-8 writer may still put a byte-order mark first.
    constexpr std::string_view bom = "\xEF\xBB\xBF";
    if (text.starts_with(bom)) {
        text.remove_prefix(bom.size());
    }
    text = bytes::trim_unicode_whitespace(text);
    if (text.empty()) {
        return std::nullopt;
    }
    text = text.substr(0, text.find('\n'));
    if (text.ends_with('\r')) {
        text.remove_suffix(1);
    }
    return std::string(text);
}

std::optional<std::string> pick_file_dialog() {
    return pick_file_dialog_with(run_dialog_program);
}

std::optional<std::string> pick_file_dialog_with(const DialogRunner& run) {
    for (const auto& command : file_dialog_commands()) {
        const ChildOutput result = run(command);
        if (!result.started) {
            continue;
        }
        if (result.exit_code != 0) {
            return std::nullopt;
        }
        return path_from_dialog_output(result.out);
    }
    return std::nullopt;
}

}  // namespace pn::station
