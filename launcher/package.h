// Verification of the running package: its manifest against the digest compiled into the
// launcher, the manifest's own rules, and every file of the bundle against the manifest.
#pragma once

#include "failure.h"

namespace quorvelan {

// Verifies OwnApp and sets OwnManifest. Writes nothing.
[[nodiscard]] bool VerifyRunningPackage(Failure &failure);

}  // namespace quorvelan
