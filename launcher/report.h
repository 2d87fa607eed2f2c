// How a failed run tells the user: one line on standard error, and, when the launcher was
// started without an option (from a desktop), an alert through zenity when a display and zenity
// are there.
#pragma once

#include "failure.h"

namespace quorvelan {

inline constexpr const char *kDefaultMessage = "Quorvelan could not start.";

void ReportFailure(const Failure *failure, bool quiet);

}  // namespace quorvelan
