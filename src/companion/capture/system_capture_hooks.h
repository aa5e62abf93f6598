// The capture session's host facilities on this system: the game-process checks, the
// default-route adapter, the capture library, the identity probe and the finalisation.
#pragma once

#include "capture/capture_session.h"

namespace ostvald::companion {

capture::CaptureHooks SystemCaptureHooks();

}  // namespace ostvald::companion
