// A whole officer's session as the decoder sees it: every command of the decoder's
// dispatch table at least once, with replies that produce rows on every board, in an order
// a real session could have (login data, screens opened, pushes, mails). For the session
// simulator and for decoder tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/sfs_encoder.h"

namespace ostvald::testsupport {

struct Officer {
  std::string uid = "7001";
  std::string name = "Officer";
  std::string alliance_id = "a1b2";
  std::string alliance_tag = "ABC";
  int64_t server = 12;
  int64_t start_seconds = 1781596800;  // the session's start, seconds since 1970
};

struct SessionMessage {
  std::string command;
  ObjectBuilder params;
};

std::vector<SessionMessage> OfficerSession(const Officer& plan);

// Parameters whose usual keys all hold values of the wrong type (arrays as texts, objects
// as numbers, numbers as objects), for checking that no step trusts a type.
ObjectBuilder MistypedBoardParams();

}  // namespace ostvald::testsupport
