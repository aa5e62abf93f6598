// The desktop on Windows: web addresses go to the URL protocol handler (the user's default
// browser) through rundll32 and url.dll from the system folder, and the question is a
// message box.
#include <windows.h>

#include <string>

#include "platform/desktop.h"
#include "platform/windows/win_util.h"

namespace ostvald::platform {

base::Status OpenUrl(std::string_view url) {
  if (!IsOpenableUrl(url)) return base::Fail("refusing to open a URL that is not an absolute http(s) address");
  // The address holds no blank or quote (IsOpenableUrl), so it reaches the handler as one
  // argument, unquoted.
  return win::StartDetached(win::SystemDirectory() / L"rundll32.exe",
                            {L"url.dll,FileProtocolHandler", win::Widen(url)});
}

DialogAnswer AskYesNoCancel(std::string_view title, std::string_view text) {
  const int answer = MessageBoxW(nullptr, win::Widen(text).c_str(), win::Widen(title).c_str(),
                                 MB_YESNOCANCEL | MB_ICONQUESTION | MB_SETFOREGROUND | MB_TOPMOST);
  if (answer == IDYES) return DialogAnswer::kYes;
  if (answer == IDNO) return DialogAnswer::kNo;
  if (answer == IDCANCEL) return DialogAnswer::kClosed;  // Cancel, or the box closed
  // Any other answer is a failure: the box could not be shown (no desktop, as for a program
  // started by a service; Wine without a display answers -1), which is not the user closing it.
  return DialogAnswer::kUnavailable;
}

}  // namespace ostvald::platform
