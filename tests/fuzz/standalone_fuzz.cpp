// The section of a standalone executable that holds its application bundle, as the program
// reads it: the bytes are the section's. Whatever they are, opening either gives a bundle or a
// printed refusal, the checked bundle and the "--standalone-verify" command agree, and the
// view of an executable without the section stays empty.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "host/bundle.h"
#include "cli/standalone.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    zarno_embedded_bundle_view view{data, size};
    ov_bundle *bundle = open_embedded_bundle(&view);
    bool checked = false;
    if (bundle != nullptr) {
        checked = verify_loaded_embedded_bundle(bundle);
        ov_bundle_close(bundle);
    }
    if (embedded_verify(&view) != (checked ? 0 : 1)) abort();
    zarno_embedded_bundle_view own{data, size};
    if (zarno_macos_current_embedded_bundle(&own) || own.data != nullptr || own.size != 0) abort();
    return 0;
}
