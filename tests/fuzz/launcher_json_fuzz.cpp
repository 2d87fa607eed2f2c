// The launcher reads JSON from package manifests, seals and its own state files, all of which a
// hostile package or another program may have written. Whatever the bytes, reading ends in a
// document or a refusal; an accepted document writes, reads back equal, and writes the same text.
// The same bytes also go through the bundle-path rule, which walks them as UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "../../launcher/inventory.h"
#include "../../launcher/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view text(reinterpret_cast<const char *>(data), size);
    (void)quorvelan::SafeRelativeText(text);
    quorvelan::JsonValue value;
    if (!quorvelan::JsonParse(text, value)) return 0;
    std::string written = quorvelan::JsonWrite(value);
    quorvelan::JsonValue again;
    if (!quorvelan::JsonParse(written, again) || !quorvelan::JsonEqual(value, again) ||
        quorvelan::JsonWrite(again) != written)
        abort();
    return 0;
}
