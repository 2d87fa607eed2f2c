// The launcher's failure value. Every operation that can fail takes a failure slot, stores one
// value there and returns false (or an empty result); main reports the last value stored. The
// message is one of the fixed English texts of the launcher, or empty for the few failures that
// carry none (main then shows its default text).
#pragma once

#include <string>

namespace quorvelan {

inline constexpr const char *kErrorDomain = "org.zarno.quorvelan";

struct Failure {
    bool set = false;
    std::string message;   // empty: a failure without a message of its own
    std::string domain;
    int code = 0;
};

// Stores a new failure value with the message (code 1, the launcher's domain).
void Fail(const std::string &message, Failure &failure);

// Stores a failure without a message of its own.
void FailWithoutMessage(Failure &failure);

}  // namespace quorvelan
