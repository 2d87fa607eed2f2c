/*
 * Rewrites its own by-value copy, so the caller's string stays unchanged.
 */
#include "forms/support/form_source.h"

namespace form_test {

std::string json_text(std::string text) {
    for (char &c : text) {
        if (c == '\'') {
            c = '"';
        }
    }
    return text;
}

}  // namespace form_test
