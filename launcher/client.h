// The last step of a run without options: from the installed place, start zarnovm with the
// client bundle and wait for it under the shared running lock; from anywhere else, hand over to
// the installed launcher by replacing this process.
#pragma once

#include <string>

#include "failure.h"

namespace quorvelan {

// Takes over the running lock descriptor (released on every path). Returns the exit status:
// 0, or 1 with the failure stored. Returns only after a failed hand-over.
int StartClient(const std::string &installed, int running_lock, Failure &failure);

}  // namespace quorvelan
