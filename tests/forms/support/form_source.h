// Form descriptions written inside tests: JSON with single quotes, which read better in C++
// string literals, turned into double quotes.
#ifndef ZARNO_TESTS_FORMS_SUPPORT_FORM_SOURCE_H
#define ZARNO_TESTS_FORMS_SUPPORT_FORM_SOURCE_H

#include <string>

namespace form_test {

// Every single quote of `text` becomes a double quote.
std::string json_text(std::string text);

}  // namespace form_test

#endif  // ZARNO_TESTS_FORMS_SUPPORT_FORM_SOURCE_H
