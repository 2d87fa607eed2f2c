// The launcher's status line, for exact comparisons.
#pragma once

#include <string>

namespace launcher_test {

// Builds the exact text that tests compare launcher output with: a one-line JSON success status,
// or a prefixed failure message. Both end in a newline, and the caller's text goes in unescaped.
inline std::string StatusLine(const std::string &operation, bool recovered = false, bool already_completed = false,
                              bool shortcut_ok = true) {
    auto word = [](bool b) { return b ? std::string("true") : std::string("false"); };
    return "{\"ok\":true,\"phase\":\"QTR-05C\",\"operation\":\"" + operation + "\",\"recovered\":" + word(recovered) +
           ",\"already_completed\":" + word(already_completed) + ",\"shortcut_ok\":" + word(shortcut_ok) +
           ",\"application_data_changed\":false}\n";
}

inline std::string FailureLine(const std::string &message) { return "Quorvelan: " + message + "\n"; }

}  // namespace launcher_test
