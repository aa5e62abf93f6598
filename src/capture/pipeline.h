// The decode pipeline of a whole capture file, shared by the replay, the finalisation and
// the catch-up: the capture taken apart, the observer's identity found, guarded and probed,
// then every plain server stream decoded through one decoder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "base/error.h"
#include "capture/capture_input.h"
#include "observe/decoder.h"
#include "observe/observation.h"

namespace ostvald::capture {

struct IdentityRules {
  std::string uid;       // the allowed account; empty lets any login through
  std::string alliance;  // seeds the probe pass only
  std::string expected_server;
  std::string expected_alliance_tag;
  // True: a capture without a login is "waiting for observed login identity…". False (the
  // replay): only a required uid needs a login; without one the capture decodes anyway.
  bool login_required = false;
  // Where the identity stored earlier fills the login's gaps; empty: not looked up.
  std::filesystem::path stored_identity_db;
  std::string discovery_dir;  // given to the probe; empty for none
};

// The observer's identity: the login (the last conversation in order that carries one),
// the account guard, what the store knew (a store that belongs to another account refuses
// the capture: "refusing capture for UID <found>; the local database <path> belongs to UID
// <stored>"), the probe pass, and the guards against the enrolled profile. `refused` says whether the error is a guard's refusal (the caller then
// removes its output) rather than a failure to look.
base::Result<observe::Identity> ResolveIdentity(const CaptureInput& input, const IdentityRules& rules,
                                                bool* refused);

// Told the payload bytes of the capture's plain conversations decoded so far, of the total.
using CaptureProgress = std::function<void(int64_t done, int64_t total)>;

// Decodes every plain server stream through `decoder`, in conversation order, and returns
// the number of objects decoded. Takes the capture, which is as large as its file, so that
// it is gone when decoding ends and the caller's closing store work (saved boards, the
// maintenance) does not have to fit beside it.
int64_t DecodeCapture(CaptureInput input, observe::Decoder& decoder, const CaptureProgress& progress = {});

}  // namespace ostvald::capture
