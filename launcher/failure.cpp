/*
 * Fills the caller's failure slot; each call overwrites whatever an earlier one stored there.
 */
#include "failure.h"

namespace quorvelan {

void Fail(const std::string &message, Failure &failure) {
    failure.set = true;
    failure.message = message;
    failure.domain = kErrorDomain;
    failure.code = 1;
}

void FailWithoutMessage(Failure &failure) { Fail(std::string(), failure); }

}  // namespace quorvelan
