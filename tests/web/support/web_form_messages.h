// Page messages handed to a web form runtime the way the runner hands them, and the members of
// its replies read back through the JSON codec.
#ifndef ZARNO_TESTS_WEB_SUPPORT_WEB_FORM_MESSAGES_H
#define ZARNO_TESTS_WEB_SUPPORT_WEB_FORM_MESSAGES_H

#include <cstdint>
#include <string>

#include "web/support/web_form_fixture.h"

namespace web_test {

struct form_reply {
    uint32_t status = 0;
    std::string text;  // the reply, or "<no reply> CODE message" for a non-zero status
};

// The bytes exactly as given (NULs included).
form_reply send_form_bytes(const web_form_fixture &f, const std::string &bytes);
// `message` with single quotes standing for double quotes; a non-zero status fails the test.
std::string send_form_message(const web_form_fixture &f, const std::string &message);
// A top-level member of a reply written again by the JSON codec; "<absent>" or "<not JSON>".
std::string reply_member(const web_form_fixture &f, const std::string &reply, const char *key);

}  // namespace web_test

#endif  // ZARNO_TESTS_WEB_SUPPORT_WEB_FORM_MESSAGES_H
