// Info.plist comes from the bundle being checked, before anything vouches for it. Whatever the
// bytes, the property-list reader ends in a document or a refusal, within its nesting bound, and
// an accepted document can be written as JSON.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "../../launcher/plist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    quorvelan::JsonValue value;
    if (quorvelan::PlistParse(std::string_view(reinterpret_cast<const char *>(data), size), value))
        (void)quorvelan::JsonWrite(value);
    return 0;
}
