// The Windows file reader on what an operator-named path may turn out to be: a directory, or the
// client end of a named pipe whose server would like to act as the operator.
#include "file_read_windows.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>

#include "file_read.hpp"
#include "pn/transport/platform_text.hpp"
#include "process.hpp"

namespace pn::station::platform {
namespace {

namespace fs = std::filesystem;

bool under_wine() {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::string pipe_name() {
    return "\\\\.\\pipe\\pn-file-read-" + std::to_string(process_id());
}

// The server end of a pipe named `name`, one instance, waiting for its client.
Handle pipe_server(const std::string& name) {
    return Handle(::CreateNamedPipeW(pn::transport::platform::to_utf16(name).c_str(),
                                     PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 512, 512, 0,
                                     nullptr));
}

TEST(WindowsFileReader, DirectoryIsRefusedAsADirectoryNotAsAccessDenied) {
    // The system's text for an operation on a directory (Wine has none: its code then).
    const fs::path dir =
        fs::temp_directory_path() / ("pn-file-read-dir-" + std::to_string(process_id()));
    fs::create_directories(dir);
    const std::u8string name = dir.u8string();
    const auto content = read_small_file(std::string(name.begin(), name.end()));
    std::error_code ec;
    fs::remove_all(dir, ec);
    ASSERT_FALSE(content.has_value());
    const std::string expected =
        pn::transport::platform::system_message(336);  // ERROR_DIRECTORY_NOT_SUPPORTED
    EXPECT_EQ(content.error(), expected.empty() ? "system error 336" : expected);
    EXPECT_NE(content.error(), pn::transport::platform::system_message(ERROR_ACCESS_DENIED));
}

TEST(WindowsFileReader, NamedPipeIsNotARegularFile) {
    // The pipe is opened, seen to be one and closed before anything is read.
    const std::string name = pipe_name();
    const Handle server = pipe_server(name);
    ASSERT_NE(server.get(), INVALID_HANDLE_VALUE) << ::GetLastError();
    const auto content = read_small_file(name);
    ASSERT_FALSE(content.has_value());
    EXPECT_EQ(content.error(), "not a regular file");
}

TEST(WindowsFileReader, NamedPipeServerLearnsTheUserButCannotActAsThem) {
    // The server that impersonates the station's end of the pipe holds an identification token
    // only: it can read who the user is, but not open files or start programs as that user.
    if (under_wine()) {
        GTEST_SKIP() << "Wine gives a pipe's server full impersonation whatever its client asks";
    }
    const std::string name = pipe_name();
    const Handle server = pipe_server(name);
    ASSERT_NE(server.get(), INVALID_HANDLE_VALUE) << ::GetLastError();
    const auto client = open_for_reading(name);
    ASSERT_TRUE(client.has_value()) << client.error();
    if (::ConnectNamedPipe(server.get(), nullptr) == 0) {
        ASSERT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_PIPE_CONNECTED));
    }
    ASSERT_NE(::ImpersonateNamedPipeClient(server.get()), 0) << ::GetLastError();
    SECURITY_IMPERSONATION_LEVEL level = SecurityDelegation;
    HANDLE token = nullptr;
    const BOOL opened = ::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, TRUE, &token);
    const DWORD open_error = ::GetLastError();
    ::RevertToSelf();  // before any assertion can leave this thread impersonating
    ASSERT_NE(opened, 0) << open_error;
    const Handle token_owner(token);
    DWORD length = 0;
    ASSERT_NE(::GetTokenInformation(token, TokenImpersonationLevel, &level, sizeof level, &length),
              0)
        << ::GetLastError();
    EXPECT_EQ(level, SecurityIdentification);
}

}  // namespace
}  // namespace pn::station::platform
