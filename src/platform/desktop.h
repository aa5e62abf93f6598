// The desktop around the companion: opening a web address in the user's browser and asking
// the user a Yes / No / Cancel question. Both use the host's own facilities (on Linux the
// URL opener xdg-open and the dialog programs zenity or kdialog); nothing here runs a shell,
// and the programs started inherit no open file of this process but its standard streams.
#pragma once

#include <string_view>

#include "base/error.h"

namespace ostvald::platform {

// Whether `url` may be handed to the URL opener: an absolute "http://" or "https://" address
// (scheme in any case) with a host, made only of visible ASCII characters. Such a text can
// neither be read as an option by the opener nor split into two arguments.
bool IsOpenableUrl(std::string_view url);

// Starts the desktop's URL opener with `url` as its one argument and does not wait for it.
// Anything IsOpenableUrl refuses is an error and nothing is started; so is an opener that
// cannot be started.
base::Status OpenUrl(std::string_view url);

enum class DialogAnswer {
  kClosed,  // Cancel, or the dialog closed
  kYes,
  kNo,
  kUnavailable,  // no dialog program and no terminal: nobody could be asked
};

// Asks a Yes / No / Cancel question: a dialog window when a display is there (zenity, else
// kdialog), else a prompt on the terminal when standard input is one, else kUnavailable.
// Blocks until the user answers.
DialogAnswer AskYesNoCancel(std::string_view title, std::string_view text);

}  // namespace ostvald::platform
