// The "/api/status" document: the capture label and stopping rules, and the writer that puts
// the copied state, the host checks and the status cache together. Account data (the
// snapshot, the boards and their counts, the raw path, the message and error lines, the
// signed-in user and the last sync) goes only into a document for a request that carried the
// session token.
#pragma once

#include <string>
#include <vector>

#include "base/time.h"
#include "capture/live_session.h"
#include "companion/capture/capture_device_choice.h"
#include "companion/views/guide.h"
#include "companion/status/status_cache.h"
#include "companion/service/update_check.h"
#include "syncclient/client.h"

namespace ostvald::companion {

// The system the program was built for ("linux" or "windows"), so the page speaks of the
// capture library, adapters and downloads of the system it runs on.
extern const char* const kSystemName;

// The capture label: "Stopped" without a capture; the phase when set; once ready, what the
// game and the live decoder say; "Initializing capture" before.
std::string CaptureLabel(bool active, const std::string& phase, bool ready, bool waiting_identity,
                         bool game_running);

// STOP was pressed, or the running capture's phase says it is stopping or finalising.
bool CaptureStopping(bool stopping, bool active, const std::string& phase);

struct StatusView {
  bool with_account = false;  // the request carried the session token
  bool light = false;         // no hero catalogue

  bool npcap_installed = false;
  std::string data_dir;  // the data root, shown to the user in the page's footer
  std::string game;  // "Running", "Not Running" or "Unknown"
  std::string game_check_error;
  int companion_instances = 0;

  bool active = false;
  bool capture_ready = false;
  bool stopping = false;
  std::string capture_phase;
  std::string capture_label;
  capture::TickDiag live;
  std::string message;
  std::string last_error;
  std::string raw_path;
  base::Time started_at;

  bool logged_in = false;
  syncclient::AuthorizedUser user;
  base::Time session_until;
  bool auto_sync = false;
  std::string last_sync;
  std::string service_outage;  // "QUORVAN unreachable since …" while token renewals fail

  UpdateInfo update;
  SetupStatus setup;
  CaptureDevices devices;

  // Empty parts when not signed in.
  std::shared_ptr<const RenderedSnapshot> snapshot;
  std::shared_ptr<const RenderedBoards> boards;
  observe::VirusSnapshot virus;
  std::vector<observe::InitiatorVirusSnapshot> initiator_virus;
  // The four parts above already composed (AccountDataFields); composed here when null.
  std::shared_ptr<const std::string> account_data;
  uint64_t account_data_version = 0;  // of account_data; 0 when composed here
  bool account_data_unchanged = false;  // the page holds this version: the fields are left out
  int64_t boards_version = -1;  // the store's boards counter the boards were read at; -1 unknown
  int game_weekday = 0;
};

// The document as parts to send one after the other: the shared account fields are not copied.
std::vector<std::shared_ptr<const std::string>> StatusDocumentParts(const StatusView& v);
// The same document as one text.
std::string StatusDocument(const StatusView& v);

void WriteAuthorizedUser(base::JsonWriter& w, const syncclient::AuthorizedUser& user);

}  // namespace ostvald::companion
