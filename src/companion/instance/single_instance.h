// One companion per data root. At start a companion takes the instance lock; when another
// companion holds it, the user chooses between opening the running one, replacing it (it is
// asked to close through its own API and, only when it is proven to be this program and has
// stopped answering, ended by force) and quitting.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "companion/instance/instance_lock.h"

namespace ostvald::companion {

enum class InstanceChoice { kQuit = 0, kOpen = 1, kNewSeason = 2 };

// The replaceable operations of the decision: asking the user, and opening a URL.
struct InstanceHost {
  std::function<InstanceChoice(const InstanceLock&)> ask_choice;
  std::function<base::Status(const std::string&)> open_url;
};

// The Yes / No / Cancel question of a second start, as text.
std::string InstanceChoiceText(const InstanceLock& lock);
// The question in the desktop's dialog: Yes opens, No starts a new season, else quit.
InstanceChoice AskInstanceChoiceDialog(const InstanceLock& lock);

// True when a process that a lock names is that lock's companion: it runs, runs this
// program, and started before the lock was written. Anything not proven is treated as gone.
bool IsLockOwnerRunning(const InstanceLock& lock);

// The state of another companion holding the lock.
struct LiveInstance {
  std::optional<InstanceLock> lock;  // the verified lock, when there is one
  std::string problem;               // why the lock could not be verified
};
// Reads the lock of a companion that holds the advisory lock (liveInstance), waiting up to
// `patience` for one that is still starting to publish its session.
LiveInstance ReadLiveInstance(const std::filesystem::path& data_dir, std::chrono::milliseconds patience);

// GET base URL + "api/status" within 1.2 s answers with a status from 200 to 499.
bool InstanceResponding(const std::string& url);
// POST base URL + "api/close" with the lock's token.
base::Status RequestInstanceClose(const InstanceLock& lock);
// Waits until the companion of the lock has stopped answering and is gone; one that stays
// silent but alive for 0.8 s is ended by force, if it is proven to be that companion.
base::Status WaitForInstanceExit(const InstanceLock& lock, std::chrono::milliseconds timeout);

struct Resolution {
  // This process may go on to serve: it holds the claim.
  std::optional<InstanceClaim> claim;
  // Without a claim: the base URL of the companion that runs, and whether it was opened.
  std::string running_url;
  bool opened = false;
};

// resolveExistingInstance: claims the lock when no companion holds it; otherwise asks the
// user. Without a claim in the result this process must not serve (the user opened the
// running companion or quit); errors stop the start.
base::Result<Resolution> ResolveExistingInstance(const std::filesystem::path& data_dir, const InstanceHost& host);

}  // namespace ostvald::companion
