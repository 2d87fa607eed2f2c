// Slots for heap nodes, carved from large blocks: the memory behind the value nodes and cells
// of a runtime that uses the system allocator (and the first item of its arrays).
//
// A program that builds a large structure allocates one small node after another; taken one
// by one from malloc, each costs an allocator call, a boundary word, and first touches of pages
// spread over the heap. Here nodes of one size class sit side by side in 2 MiB blocks, so a
// million nodes are a few dozen blocks, faulted in page by page as they fill (and, once the
// pool is large, in huge pages), and a dead node's slot is the next one of its class.
//
// Ownership: a pool belongs to one runtime and is used under that runtime's rule for its
// tracked list (one thread at a time is active in it), which every allocation and free of a
// node already follows, because tracking and untracking come with them. Only the map from
// addresses to blocks is shared between threads, and it is atomic.
//
// Invariants:
// - A block is 2 MiB, aligned to 2 MiB, holds slots of one size class, and has its header in
//   its first page at an offset its address gives, so the block of a slot follows from its
//   address rounded down.
// - Every block of every pool is on the address map from its mapping until its unmapping, and
//   no other memory is: a pointer is a slot exactly when the map holds its block. The system
//   allocator's free and reallocate ask the map, so any code that frees a node through its
//   runtime frees it correctly, whichever allocator made it.
// - A block with live slots stays mapped, even past its pool (a runtime destroyed while a slot
//   it gave out is still held); it is unmapped when its last slot comes back.
//
// Under AddressSanitizer every slot not handed out is poisoned, and each slot is followed by a
// poisoned gap, so a use after free and an overrun into the next slot are still reported.
#pragma once

#include <cstddef>
#include <cstdint>

struct ov_node_pool;

// Nodes up to this size come from the pool; larger ones from the allocator.
inline constexpr size_t OV_NODE_POOL_MAX_BYTES = 256;

// A slot of at least `bytes` (at most OV_NODE_POOL_MAX_BYTES) from `*pool`, creating the pool
// on first use. Not cleared; aligned to 8 bytes. NULL when no block can be had (the caller
// reports out of memory).
void *ov_node_pool_allocate(ov_node_pool **pool, size_t bytes);

// True when `pointer` is a slot of some pool (any thread may ask).
bool ov_node_pool_owns(const void *pointer);

// Gives a slot back to its block (ov_node_pool_owns(slot) holds).
void ov_node_pool_free(void *slot);

// The usable bytes of a slot (ov_node_pool_owns(slot) holds).
size_t ov_node_pool_slot_bytes(const void *slot);

// realloc for a slot (ov_node_pool_owns(slot) holds), on the thread that may free it: the slot
// itself when `bytes` fit, else a slot of its pool or, past the pool's sizes or its pool's end,
// system-heap memory; the contents move and the old slot is freed. NULL, the slot untouched,
// when refused.
void *ov_node_pool_reallocate(void *slot, size_t bytes);

// Ends a pool: unmaps its blocks, leaving those with live slots to be unmapped when their last
// slot comes back. NULL is ignored.
void ov_node_pool_destroy(ov_node_pool *pool);

// Blocks the pool holds now (its spare included); 0 for NULL.
uint64_t ov_node_pool_block_count(const ov_node_pool *pool);

// Tests: while set, no new block can be mapped (every pool then refuses once its blocks are
// full), as when the system runs out of memory.
void ov_node_pool_refuse_new_blocks(bool refuse);
