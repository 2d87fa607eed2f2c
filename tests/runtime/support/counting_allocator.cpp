/*
 * Serves a runtime's memory requests from the C heap while counting them and refusing those a test
 * chose to fail. The static callbacks get the object back through user_data, record the size and
 * ask refuse() before touching the heap, so a refused reallocation leaves the old block intact.
 */
#include "counting_allocator.h"

#include <cstdlib>

ov_allocator CountingAllocator::block() {
    ov_allocator block{};
    block.size = sizeof(ov_allocator);
    // The runtime calls back through this pointer, so the object must outlive it and stay in
    // place.
    block.user_data = this;
    block.allocate = allocate;
    block.callocate = callocate;
    block.reallocate = reallocate;
    block.free = release;
    return block;
}

bool CountingAllocator::refuse(bool reallocation) {
    // The index before counting: after 5 requests, fail_after(2) sets the mark to 7, so requests 5
    // and 6 pass and 7 is refused.
    const uint64_t request = requests_++;
    if ((failing_ && request >= fail_at_) || (reallocation && fail_reallocations_)) {
        refused_++;
        return true;
    }
    return false;
}

void *CountingAllocator::allocate(void *self, size_t size) {
    auto *me = static_cast<CountingAllocator *>(self);
    me->last_size_ = size;
    if (me->refuse(false)) {
        return nullptr;
    }
    me->live_blocks_++;
    return std::malloc(size);
}

void *CountingAllocator::callocate(void *self, size_t count, size_t size) {
    auto *me = static_cast<CountingAllocator *>(self);
    me->last_size_ = count * size;
    if (me->refuse(false)) {
        return nullptr;
    }
    me->live_blocks_++;
    return std::calloc(count, size);
}

void *CountingAllocator::reallocate(void *self, void *pointer, size_t size) {
    auto *me = static_cast<CountingAllocator *>(self);
    me->last_size_ = size;
    if (me->refuse(true)) {
        return nullptr;
    }
    void *grown = std::realloc(pointer, size);
    // Only reallocating from null creates a block; resizing keeps the count.
    if (grown != nullptr && pointer == nullptr) {
        me->live_blocks_++;
    }
    return grown;
}

void CountingAllocator::release(void *self, void *pointer) {
    auto *me = static_cast<CountingAllocator *>(self);
    if (pointer != nullptr) {
        me->live_blocks_--;
    }
    std::free(pointer);
}

ov_runtime *counting_runtime_create(CountingAllocator *allocator, uint32_t flags) {
    ov_runtime_config config;
    ov_runtime_config_init(&config);
    config.flags = flags;
    config.allocator = allocator->block();
    ov_status status = OV_STATUS_INTERNAL_ERROR;
    ov_runtime *runtime = ov_runtime_create(&config, &status);
    return status == OV_STATUS_OK ? runtime : nullptr;
}
