// What must happen to the installed application so that it is this package's release (or, with
// --rollback, its archived predecessor): nothing, adoption of an unmanaged copy of exactly this
// release, or one transaction. Every case that cannot be proven safe is refused and changes
// nothing on disk.
//
//   installation record  installed application                    --rollback  outcome
//   unreadable/invalid   any                                       any         "managed installation record is invalid"
//   present              missing                                   any         "differs from its managed record"
//   none                 missing                                   no          install
//   none                 missing                                   yes         "No verified rollback target"
//   any                  record, tree or seal failing              any         that failure
//   "current" != g       present                                   any         "differs from its managed record"
//   any                  present                                   yes         rollback decision
//   present              g = OwnRecord                             no          nothing to do
//   none                 g = OwnRecord                             no          adoption
//   any                  g an accepted predecessor, lower build    no          upgrade
//   any                  anything else                             no          "does not admit the installed app"
#pragma once

#include <string>

#include "failure.h"

namespace quorvelan {

[[nodiscard]] bool InstallOrUpgrade(const std::string &apps, const std::string &managed, bool rollback,
                                    bool *already_completed, Failure &failure);

}  // namespace quorvelan
