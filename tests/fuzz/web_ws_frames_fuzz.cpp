// Frames from the page reach the browser channel. Whatever the bytes and however they are cut,
// a frame is handled, waited for or refused with the channel closed, never a crash or an
// allocation beyond the message limit.
#include <cstddef>
#include <cstdint>

#include "web_slot_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    web_fuzz::fuzz_slot(data, size, true);
    return 0;
}
