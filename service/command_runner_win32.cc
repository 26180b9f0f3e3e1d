// The command runner on Windows: CreateProcessW, the program found through
// PATH, its command line quoted by the rules Windows programs split it with.
#include <windows.h>

#include "service/command_runner.h"
#include "service/service_manager.h"
#include "service/win32_text.h"

namespace tess {
namespace {

std::string system_error(const std::string& program, DWORD error) {
  wchar_t* text = nullptr;
  // With ALLOCATE_BUFFER the function expects the address of the pointer, hence the cast, and the
  // text is released with LocalFree. When there is no text for the code the pointer stays null and
  // the number is shown instead.
  FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                 nullptr, error, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  std::string message = text != nullptr ? narrow_utf16(text) : "error " + std::to_string(error);
  if (text != nullptr) LocalFree(text);
  // System messages usually end in a period and a line break; stripped, the text fits into a
  // longer sentence.
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.')) {
    message.pop_back();
  }
  return program + ": " + message;
}

class Win32CommandRunner : public CommandRunner {
 public:
  std::expected<ChildResult, std::string> run(const std::string& program,
                                              const std::vector<std::string>& args,
                                              ChildOutput output) override {
    // The TRUE makes the handles created with this inheritable, without which the child could not
    // use them as its standard streams.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE null_device = INVALID_HANDLE_VALUE, read_end = nullptr, write_end = nullptr;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    if (output == ChildOutput::ToStderr) {
      // The flag makes all three handle fields count, so standard input has to be filled in as
      // well although it is not redirected.
      startup.dwFlags = STARTF_USESTDHANDLES;
      startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
      startup.hStdOutput = GetStdHandle(STD_ERROR_HANDLE);
      startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    }
    if (output == ChildOutput::Discard || output == ChildOutput::Capture) {
      null_device = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                OPEN_EXISTING, 0, nullptr);
      if (null_device == INVALID_HANDLE_VALUE) return std::unexpected(system_error(program, GetLastError()));
      startup.dwFlags = STARTF_USESTDHANDLES;
      startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
      startup.hStdOutput = null_device;
      // Holds for Discard; Capture replaces it with the pipe's write end below.
      startup.hStdError = null_device;
    }
    if (output == ChildOutput::Capture) {
      if (!CreatePipe(&read_end, &write_end, &inherit, 0)) {
        CloseHandle(null_device);
        return std::unexpected(system_error(program, GetLastError()));
      }
      // CreatePipe made both ends inheritable; the child needs only the write end, and the read
      // end stays with this process.
      SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
      startup.hStdError = write_end;
    }

    // Kept in a wstring of its own because CreateProcessW may write into the command line buffer.
    // No application name is passed, so the program is taken from the first word and searched for,
    // PATH included.
    std::wstring command = widen_utf8(windows_command_line(program, args));
    PROCESS_INFORMATION process{};
    const BOOL started =
        CreateProcessW(nullptr, command.data(), nullptr, nullptr, output != ChildOutput::Inherit, 0, nullptr,
                       nullptr, &startup, &process);
    // Saved at once, since the CloseHandle calls below may change the last error.
    const DWORD start_error = GetLastError();
    // Closing our copy lets the reading end: ReadFile fails with a broken pipe once the last write
    // end is gone. The loop runs before the wait so that a child with much error output does not
    // block on a full pipe.
    if (write_end != nullptr) CloseHandle(write_end);
    if (null_device != INVALID_HANDLE_VALUE) CloseHandle(null_device);
    ChildResult result;
    if (started && read_end != nullptr) {
      char buffer[4096];
      DWORD count = 0;
      while (ReadFile(read_end, buffer, sizeof buffer, &count, nullptr) && count > 0) {
        result.error_output.append(buffer, count);
      }
    }
    if (read_end != nullptr) CloseHandle(read_end);
    if (!started) return std::unexpected(system_error(program, start_error));

    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    const BOOL got = GetExitCodeProcess(process.hProcess, &code);
    const DWORD wait_error = GetLastError();
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    if (!got) return std::unexpected(system_error(program, wait_error));
    // Windows has no death by signal, so signaled is always false here. A code above the int range
    // keeps its bits and turns negative, which describe_exit_status shows in hexadecimal.
    result.status = {false, static_cast<int>(code)};
    return result;
  }
};

}  // namespace

CommandRunner& system_command_runner() {
  static Win32CommandRunner runner;
  return runner;
}

}  // namespace tess
