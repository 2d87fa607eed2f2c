// An ov_allocator that counts what a runtime asks of it and refuses on demand, so tests can
// prove that every failure path releases what it was given and leaves containers unchanged.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/runtime.h"

class CountingAllocator {
public:
    // The block to put in ov_runtime_config::allocator; it points at this object.
    ov_allocator block();

    // Refuses every request from the (n + 1)-th one on (n = 0 refuses the next one).
    void fail_after(uint64_t n) {
        fail_at_ = requests_ + n;
        failing_ = true;
    }
    // Refuses only reallocations (growth of tables), from the next one on.
    void fail_reallocations() { fail_reallocations_ = true; }
    void succeed() {
        failing_ = false;
        fail_reallocations_ = false;
    }

    uint64_t requests() const { return requests_; }
    uint64_t refused() const { return refused_; }
    int64_t live_blocks() const { return live_blocks_; }
    // The size of the last request that reached the allocator.
    size_t last_size() const { return last_size_; }

private:
    bool refuse(bool reallocation);

    static void *allocate(void *self, size_t size);
    static void *callocate(void *self, size_t count, size_t size);
    static void *reallocate(void *self, void *pointer, size_t size);
    static void release(void *self, void *pointer);

    uint64_t requests_ = 0;
    uint64_t refused_ = 0;
    int64_t live_blocks_ = 0;
    uint64_t fail_at_ = 0;
    size_t last_size_ = 0;
    bool failing_ = false;
    bool fail_reallocations_ = false;
};

// Creates a runtime using `allocator` (default flags and threshold, no strict owner rule so
// that thread tests may enter it).
ov_runtime *counting_runtime_create(CountingAllocator *allocator, uint32_t flags = 2);
