// The lines the page shows about what the companion is doing: the message under the buttons,
// the last error, the outcome of the last sync, and the live decoder's standing issue.
// Capture, account, sync and close all write them; this object is their one owner, with its
// own lock. The lock is a leaf: nothing else is called or locked while it is held, so any
// area may write a notice while it holds none of its own locks.
#pragma once

#include <functional>
#include <mutex>
#include <string>

namespace ostvald::companion {

struct Notices {
  std::string message;
  // The message the live loop showed for a failed tick, until a good tick clears it.
  std::string live_issue_message;
  std::string last_error;
  // What the last sync did; only sync outcomes go here.
  std::string last_sync;
};

class PageNotices {
 public:
  explicit PageNotices(std::string first_message);
  PageNotices(const PageNotices&) = delete;
  PageNotices& operator=(const PageNotices&) = delete;

  void SetMessage(std::string text);
  // A sync's outcome: the last-sync line and the message.
  void SetSyncResult(std::string text);
  // Several notices changed together (a message that replaces an error, one that is shown
  // only while another still stands). `edit` must not call out of this object.
  void Edit(const std::function<void(Notices&)>& edit);
  Notices Copy() const;

 private:
  mutable std::mutex mu_;  // guards notices_
  Notices notices_;
};

}  // namespace ostvald::companion
