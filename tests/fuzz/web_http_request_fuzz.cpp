// Requests from any local program reach the web host's HTTP slots. Whatever the bytes and
// however they are cut, a slot ends in one answer, a silent close or an open channel, never a
// crash, and holds no more than its limit.
#include <cstddef>
#include <cstdint>

#include "web_slot_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    web_fuzz::fuzz_slot(data, size, false);
    return 0;
}
