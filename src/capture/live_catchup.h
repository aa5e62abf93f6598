// The catch-up of the live session: the whole raw capture so far decoded again through the
// offline pipeline, to make up for what the live pass lost. (The finalisation, the other
// whole-file pass, is the replay's: FinalizeCapture in replay.h.)
#pragma once

#include <string>

#include "observe/boards.h"
// Callers of the finalisation find it beside the catch-up, as before.
#include "capture/replay.h"

namespace ostvald::capture {

// "1:a=5;|2:b=7;|": day numbers ascending, each day's rows by UID; only days, UIDs and scores.
std::string VsBoardSig(const observe::VsDayMap& days);

}  // namespace ostvald::capture
