/*
 * Keeps the page's notices behind one mutex, so a Copy never shows half of a change.
 */
#include "companion/status/page_notices.h"

namespace ostvald::companion {

PageNotices::PageNotices(std::string first_message) { notices_.message = std::move(first_message); }

void PageNotices::SetMessage(std::string text) {
  std::lock_guard lock(mu_);
  notices_.message = std::move(text);
}

void PageNotices::SetSyncResult(std::string text) {
  std::lock_guard lock(mu_);
  // Copied here because the next line moves `text` away; swapping the two would lose it.
  notices_.last_sync = text;
  notices_.message = std::move(text);
}

void PageNotices::Edit(const std::function<void(Notices&)>& edit) {
  std::lock_guard lock(mu_);
  edit(notices_);
}

Notices PageNotices::Copy() const {
  std::lock_guard lock(mu_);
  return notices_;
}

}  // namespace ostvald::companion
