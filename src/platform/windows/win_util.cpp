/*
 * Converts text between UTF-8 and UTF-16, turns Windows error codes into base::Error values and
 * launches other programs without a console window. Both launchers build the command line the same
 * way, with the program and its arguments passed through QuoteArgument, and report a failed launch
 * through SystemError. RunHidden drains the child's output and then waits for its exit code, while
 * StartDetached returns once the process exists. The functions share no state between calls.
 */
#include "platform/windows/win_util.h"

#include <fmt/format.h>

#include <memory>

namespace ostvald::platform::win {
namespace {

struct HandleCloser {
  void operator()(HANDLE h) const {
    // unique_ptr skips its deleter just for null, but CreateFileW reports failure as
    // INVALID_HANDLE_VALUE, so that value has to be filtered out here too.
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

}  // namespace

// The first call counts the UTF-16 units and the second fills a string of that size. Passing the
// length means the view needs no terminator and none is counted. Empty text returns early because
// the API rejects a length of zero.
std::wstring Widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
  std::wstring out(size_t(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string out(size_t(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(wide.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// System messages end in a full stop and a line break, which would split the text once the code is
// appended. For code 5, "Access is denied.\r\n" is trimmed and becomes "<what>: access is denied
// (error 5)". A code without a message gives "<what>: error <code>".
base::Error SystemError(std::string_view what, DWORD code) {
  wchar_t* buffer = nullptr;
  // Inserts are ignored because no arguments are supplied for placeholders such as %1.
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string message = n > 0 ? Narrow(std::wstring_view(buffer, n)) : std::string();
  // The system allocated this buffer, so it is released with LocalFree, and only after Narrow has
  // copied the text.
  if (buffer != nullptr) LocalFree(buffer);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ' ||
                              message.back() == '.'))
    message.pop_back();
  if (!message.empty()) message[0] = char(std::tolower(static_cast<unsigned char>(message[0])));
  std::string text = message.empty() ? fmt::format("{}: error {}", what, code)
                                     : fmt::format("{}: {} (error {})", what, message, code);
  return base::Error(std::move(text), code == ERROR_NOT_FOUND || code == ERROR_FILE_NOT_FOUND
                                          ? base::ErrorKind::kNotFound
                                          : base::ErrorKind::kNone,
                     int(code));
}

std::filesystem::path SystemDirectory() {
  wchar_t buffer[MAX_PATH];
  const UINT n = GetSystemDirectoryW(buffer, MAX_PATH);
  // A result of MAX_PATH or more is the size that would have been needed, not a length written to
  // the buffer.
  if (n == 0 || n >= MAX_PATH) return L"C:\\Windows\\System32";
  return std::filesystem::path(std::wstring(buffer, n));
}

std::wstring QuoteArgument(std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) return std::wstring(arg);
  // Backslashes are literal except before a quote, where each must be doubled.
  std::wstring out = L"\"";
  // Counts the backslashes held back until the next character shows whether they stand before a
  // quote.
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      // Doubles the held backslashes and adds one to escape the quote itself: one backslash and a
      // quote become three backslashes and a quote.
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

base::Result<CommandResult> RunHidden(const std::filesystem::path& program, const std::vector<std::wstring>& args) {
  const std::string name = program.filename().string();
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_raw = nullptr;
  HANDLE write_raw = nullptr;
  if (!CreatePipe(&read_raw, &write_raw, &inherit, 0)) return std::unexpected(SystemError("pipe for " + name, GetLastError()));
  UniqueHandle read_end(read_raw);
  UniqueHandle write_end(write_raw);
  // Only the child's end is inherited.
  SetHandleInformation(read_raw, HANDLE_FLAG_INHERIT, 0);
  // A child that reads standard input meets its end at once instead of waiting for input.
  UniqueHandle null_in(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr));

  // CreateProcessW may write to the command line, so it is kept in a modifiable string.
  std::wstring command_line = QuoteArgument(program.wstring());
  for (const std::wstring& a : args) command_line += L" " + QuoteArgument(a);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  startup.hStdInput = null_in.get();
  startup.hStdOutput = write_raw;
  startup.hStdError = write_raw;
  PROCESS_INFORMATION process{};
  // The program is named by its full path: the search of the current folder and PATH never
  // chooses what runs.
  if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                      &startup, &process)) {
    return std::unexpected(SystemError("run " + name, GetLastError()));
  }
  UniqueHandle process_handle(process.hProcess);
  UniqueHandle thread_handle(process.hThread);
  write_end.reset();  // the child holds the only writer now, so the read ends with it

  CommandResult result;
  char buffer[8192];
  // Reading comes before waiting: a child that fills the pipe blocks until it is drained, so the
  // opposite order could hang both processes.
  DWORD got = 0;
  while (ReadFile(read_raw, buffer, sizeof buffer, &got, nullptr) && got > 0) result.output.append(buffer, got);
  // A child can close its output before it exits, and asking for the exit code too early would
  // yield STILL_ACTIVE.
  WaitForSingleObject(process.hProcess, INFINITE);
  // A nonzero exit code still counts as success here; callers judge it from the result.
  if (!GetExitCodeProcess(process.hProcess, &result.exit_code)) {
    return std::unexpected(SystemError("wait for " + name, GetLastError()));
  }
  return result;
}

base::Status StartDetached(const std::filesystem::path& program, const std::vector<std::wstring>& args) {
  std::wstring command_line = QuoteArgument(program.wstring());
  for (const std::wstring& a : args) command_line += L" " + QuoteArgument(a);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW | DETACHED_PROCESS,
                      nullptr, nullptr, &startup, &process)) {
    return std::unexpected(SystemError("start " + program.filename().string(), GetLastError()));
  }
  // Closing the handles does not end the child; it only gives up this process's references to it.
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return base::Ok();
}

}  // namespace ostvald::platform::win
