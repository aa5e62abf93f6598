// The error kinds of the login-identity checks, which callers branch on: a capture still
// waiting for the observed login (not a failure yet), and an enrolment refused because the
// login belongs to another server or alliance (the capture must stop).
#pragma once

#include "base/error.h"

namespace ostvald::capture {

inline constexpr base::ErrorKind kAwaitingLogin{"waiting for observed login identity"};
inline constexpr base::ErrorKind kEnrollmentRefused{"refusing enrollment"};

}  // namespace ostvald::capture
