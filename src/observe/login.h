// The two looks at a raw decoded message before the decoder sees it: which game command it
// carries, and who the observer is (from the reply to the login request).
#pragma once

#include <string>
#include <string_view>

#include "observe/observation.h"
#include "sfs/object.h"

namespace ostvald::observe {

struct ExtensionMessage {
  std::string command;
  const sfs::SfsObject* params = nullptr;  // points into the decoded message
};

// An extension message: "c" is the BYTE 1 and "p" holds the command name "c" and its
// parameters "p". Returns nothing for any other message.
std::optional<ExtensionMessage> Extension(const sfs::SfsObject& obj);
// The login reply: "c" is the BYTE 0 and "a" the SHORT 1; the uid comes from "un" or
// "gameUid", the server from "zn" or "serverId". Only UID and Server are ever set.
std::optional<Identity> LoginIdentity(const sfs::SfsObject& obj);
// "S1234" → "1234"; keeps the trimmed text when it does not hold 3 to 5 digits.
std::string NormalizeLoginServer(std::string_view text);

}  // namespace ostvald::observe
