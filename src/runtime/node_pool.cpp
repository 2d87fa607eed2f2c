// Node slots in 2 MiB blocks, one size class per block (see node_pool.h for the rules).
//
// A block, at an address aligned to its size:
//   offset 0            unused, up to the header's colour (below)
//   colour              header (pool_block), padded to kHeaderBytes
//   colour + header     slot 0, slot 1, ... every `stride` bytes up to `end`
// The colour is 0 for a 2 MiB block and a small block's place in its region (in cache lines)
// for a small block: every allocation and free reads its block's header, and the headers of the
// first blocks of a dozen size classes, all at the start of 64 KiB-aligned blocks, would share
// one set of the processor's caches and evict each other from its few ways.
// Slots are handed out from the block's free list (slots given back, newest first, linked
// through their first word), else from `bump` (never used yet, so a block's pages are touched
// only as it fills). A pool keeps, per class, the block it allocates from and a list of other
// blocks with free slots; a block that fills leaves every list until a slot of it comes back.
// A block all of whose slots came back is kept as the pool's one spare (for any class) or
// unmapped, so a structure that was built and dropped does not keep its memory.
//
// Small blocks: a class's first block is 64 KiB, taken from a process-wide depot, and only its
// later ones are 2 MiB. Most runtimes are small (every asynchronous task has one), and a 2 MiB
// block per class would cost each of them its own mappings, page tables and first-touch faults;
// small blocks sit 32 to a 2 MiB region, carved from mappings of many regions, and come back to
// the depot when their pool is done with them, so runtime after runtime reuses the same memory.
// The depot keeps a few hundred free small blocks warm and gives the pages of the rest back to
// the system (they stay mapped). The address map tells a region of small blocks from a block,
// and a small block's header says whether a pool holds it.
#include "runtime/node_pool.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "runtime/platform/platform.h"
#include "runtime/runtime.h"

#if defined(__SANITIZE_ADDRESS__)
#define OV_NODE_POOL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OV_NODE_POOL_ASAN 1
#endif
#endif
#if defined(OV_NODE_POOL_ASAN)
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#endif

namespace {

constexpr unsigned kBlockShift = 21;
constexpr uintptr_t kBlockBytes = uintptr_t{1} << kBlockShift;
constexpr size_t kHeaderBytes = 128;
// Slots are multiples of a word: nodes need no more alignment than their pointers, and a
// million nodes of 152 bytes should not pay for 160.
constexpr size_t kGranule = 8;
constexpr size_t kClasses = OV_NODE_POOL_MAX_BYTES / kGranule;
// Slots are followed by a poisoned gap under AddressSanitizer, so that writing past a node is
// reported instead of landing in its neighbour.
#if defined(OV_NODE_POOL_ASAN)
constexpr size_t kSlotGap = 16;
#else
constexpr size_t kSlotGap = 0;
#endif
// Blocks of a class before its next ones ask for huge pages: a huge page is faulted in whole, so
// a class a program barely uses would cost 2 MiB of resident memory; a class that fills blocks
// saves most of its page faults and TLB misses (a walk of a large heap is mostly TLB misses).
constexpr uint32_t kHugePagesAfterBlocks = 2;

struct pool_block {
    ov_node_pool *pool;  // NULL once the pool ended with slots of this block still live
    pool_block *depot_next;  // a small block in the depot: the next free one
    pool_block *all_previous;
    pool_block *all_next;
    pool_block *partial_previous;
    pool_block *partial_next;
    void *free_slots;
    char *bump;
    char *end;  // end of the last whole slot
    uint32_t stride;
    uint32_t slot_bytes;
    uint32_t size_class;
    uint32_t live;
    bool on_partial_list;
    bool huge_pages;  // asked for
    bool small;
    std::atomic<bool> held;  // a small block: a pool holds it (it is not in the depot)
};

static_assert(sizeof(pool_block) <= kHeaderBytes, "the block header fits its room");

// Header colours: offsets in cache lines, all within the block's first page (which the depot
// keeps when it gives a free small block's pages back).
constexpr uintptr_t kColours = 32;
constexpr uintptr_t kColourBytes = 64;
static_assert(kColours * kColourBytes + kHeaderBytes <= 4096, "a header lies in the first page");

std::atomic<bool> g_refuse_new_blocks{false};

// ---------------------------------------------------------------------------
// The address map: one byte per 2 MiB of the 47-bit user address space, in leaves of 8192
// created on first need and never freed (a leaf covers 16 GiB). The byte says what the 2 MiB
// hold: nothing of ours, one block, or a region of small blocks.

constexpr uint8_t kMapBlock = 1;
constexpr uint8_t kMapSmallRegion = 2;
constexpr unsigned kSmallShift = 16;
constexpr uintptr_t kSmallBytes = uintptr_t{1} << kSmallShift;
// Regions of small blocks mapped at once: one mapping serves 1,024 small blocks.
constexpr uintptr_t kRegionsPerMapping = 32;
// Free small blocks the depot keeps with their pages; the pages of any more go back.
constexpr uint64_t kWarmSmallBlocks = 256;

constexpr unsigned kAddressBits = 47;
constexpr unsigned kLeafBits = 13;
constexpr unsigned kRootBits = kAddressBits - kBlockShift - kLeafBits;
constexpr size_t kLeafEntries = size_t{1} << kLeafBits;

std::atomic<std::atomic<uint8_t> *> g_address_root[size_t{1} << kRootBits];

std::atomic<uint8_t> *address_leaf(uintptr_t address, bool create) {
    auto &root = g_address_root[address >> (kBlockShift + kLeafBits)];
    std::atomic<uint8_t> *leaf = root.load(std::memory_order_acquire);
    if (leaf != nullptr || !create) {
        return leaf;
    }
    auto *fresh = new (std::nothrow) std::atomic<uint8_t>[kLeafEntries]();
    if (fresh == nullptr) {
        return nullptr;
    }
    if (!root.compare_exchange_strong(leaf, fresh, std::memory_order_acq_rel)) {
        delete[] fresh;
        return leaf;
    }
    return fresh;
}

size_t leaf_index(uintptr_t address) {
    return (address >> kBlockShift) & (kLeafEntries - 1);
}

bool note_region(const void *region, uint8_t kind) {
    const auto address = reinterpret_cast<uintptr_t>(region);
    std::atomic<uint8_t> *leaf = address_leaf(address, kind != 0);
    if (leaf == nullptr) {
        return kind == 0;
    }
    leaf[leaf_index(address)].store(kind, std::memory_order_release);
    return true;
}

// The offset of the header of the block or small block holding `address`: a small block's
// place in its region of 32, in cache lines, so that the small blocks a pool takes one after
// the other (the first block of each size class) have headers in different sets. A 2 MiB block
// (and the first small block of a region) has its header at offset 0, where block_of looks
// first. Bits below 16 do not reach it: any address inside a small block gives its colour.
uintptr_t colour_bytes(uintptr_t address) {
    constexpr unsigned kColourShift = 6;
    static_assert(kColourBytes == uintptr_t{1} << kColourShift, "colours are cache lines");
    static_assert(kColours == kBlockBytes / kSmallBytes, "a colour for each small block");
    return (address >> (kSmallShift - kColourShift)) & ((kColours - 1) * kColourBytes);
}

// The header of the block that starts at `start` (a 2 MiB block, or a small block).
pool_block *header_at(uintptr_t start) {
    return reinterpret_cast<pool_block *>(start + colour_bytes(start));
}

// The start of the memory of `block`, header_at's inverse: headers lie in the first page.
char *block_start(const pool_block *block) {
    return reinterpret_cast<char *>(reinterpret_cast<uintptr_t>(block) & ~(kSmallBytes - 1));
}

bool note_block(pool_block *block, bool present) {
    return note_region(block_start(block), present ? kMapBlock : 0);
}

uint8_t region_kind(uintptr_t address) {
    // An address past the 47 bits is past the root: one compare answers both.
    const uintptr_t root = address >> (kBlockShift + kLeafBits);
    if (root >= (uintptr_t{1} << kRootBits)) {
        return 0;
    }
    std::atomic<uint8_t> *leaf = g_address_root[root].load(std::memory_order_acquire);
    return leaf != nullptr ? leaf[leaf_index(address)].load(std::memory_order_acquire) : 0;
}

// The block of a slot, from headers alone: the 2 MiB around a slot start with either its block
// or the first small block of a region of small blocks, whose header says `small` from its
// carving on (the depot keeps that header's page when it gives pages back), so a free needs no
// walk of the address map.
pool_block *block_of(const void *slot) {
    const auto address = reinterpret_cast<uintptr_t>(slot);
    auto *region = reinterpret_cast<pool_block *>(address & ~(kBlockBytes - 1));
    if (!region->small) {
        return region;
    }
    return header_at(address & ~(kSmallBytes - 1));
}

// ---------------------------------------------------------------------------
// Sanitizers.

// The leak checker scans the heap it knows and the roots it is given, not mapped memory: nodes
// in a block hold the texts, items and tables they own, which would look leaked if the block
// were not a root.
void note_root(pool_block *block, bool present, uintptr_t bytes = kBlockBytes) {
#if defined(OV_NODE_POOL_ASAN)
    if (present) {
        __lsan_register_root_region(block_start(block), bytes);
    } else {
        __lsan_unregister_root_region(block_start(block), bytes);
    }
#else
    (void)bytes;
    (void)block;
    (void)present;
#endif
}

void poison(void *memory, size_t bytes) {
#if defined(OV_NODE_POOL_ASAN)
    ASAN_POISON_MEMORY_REGION(memory, bytes);
#else
    (void)memory;
    (void)bytes;
#endif
}

void unpoison(void *memory, size_t bytes) {
#if defined(OV_NODE_POOL_ASAN)
    ASAN_UNPOISON_MEMORY_REGION(memory, bytes);
#else
    (void)memory;
    (void)bytes;
#endif
}

// A slot given back twice would sit twice on the free list and be handed to two nodes.
void check_not_free(void *slot) {
#if defined(OV_NODE_POOL_ASAN)
    if (__asan_address_is_poisoned(slot)) {
        std::fprintf(stderr, "fatal: node slot %p freed twice\n", slot);
        std::fflush(stderr);
        std::abort();
    }
#else
    (void)slot;
#endif
}

// ---------------------------------------------------------------------------
// Blocks.

// `bytes` (a multiple of 2 MiB) mapped at an address aligned to 2 MiB; NULL when refused.
// New blocks are paced against the memory room (ov_memory_room_pace), so that a program that
// builds node after node is failed while there is still room to report it: the operation that
// takes the block is failed (the refusal noted) and gets it. A thread that finishes an
// operation already refused memory takes blocks without the pace, and gives the reserve back
// for them when the system refuses (runtime/runtime.h).
char *map_aligned(uintptr_t bytes) {
    if (g_refuse_new_blocks.load(std::memory_order_relaxed)) {
        return nullptr;
    }
    const bool refused = ov_runtime_memory_refused();
    if (!refused) {
        const ov_memory_pace pace = ov_memory_room_pace(bytes + kBlockBytes);
        if (pace == OV_MEMORY_PACE_EXHAUSTED) {
            return nullptr;
        }
        if (pace == OV_MEMORY_PACE_SHORT) {
            ov_runtime_note_memory_refused();
        }
    }
    // One block more, then the unaligned ends trimmed: mmap aligns to pages only.
    void *mapped = mmap(nullptr, bytes + kBlockBytes, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapped == MAP_FAILED && refused && ov_memory_reserve_spend()) {
        mapped = mmap(nullptr, bytes + kBlockBytes, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    }
    if (mapped == MAP_FAILED) {
        return nullptr;
    }
    const auto start = reinterpret_cast<uintptr_t>(mapped);
    const uintptr_t aligned = (start + kBlockBytes - 1) & ~(kBlockBytes - 1);
    if (aligned != start) {
        munmap(mapped, aligned - start);
    }
    const uintptr_t tail = start + bytes + kBlockBytes - (aligned + bytes);
    if (tail != 0) {
        munmap(reinterpret_cast<void *>(aligned + bytes), tail);
    }
    return reinterpret_cast<char *>(aligned);
}

pool_block *map_block() {
    char *mapped = map_aligned(kBlockBytes);
    if (mapped == nullptr) {
        return nullptr;
    }
    const auto aligned = reinterpret_cast<uintptr_t>(mapped);
    pool_block *block = header_at(aligned);
    if ((aligned >> kAddressBits) != 0 || !note_block(block, true)) {
        munmap(mapped, kBlockBytes);
        return nullptr;
    }
    note_root(block, true);
    return block;
}

// ---------------------------------------------------------------------------
// The depot of small blocks, shared by every pool. Blocks are carved in address order from the
// current mapping, and a block that comes back is the next one handed out.

struct small_depot {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pool_block *free = nullptr;
    uint64_t free_count = 0;
    char *carve = nullptr;  // the next never-used small block
    char *carve_end = nullptr;
};

small_depot g_depot;

pool_block *take_small_block() {
    if (g_refuse_new_blocks.load(std::memory_order_relaxed)) {
        return nullptr;
    }
    pthread_mutex_lock(&g_depot.lock);
    pool_block *block = g_depot.free;
    if (block != nullptr) {
        g_depot.free = block->depot_next;
        g_depot.free_count--;
    } else {
        if (g_depot.carve == g_depot.carve_end) {
            char *mapped = map_aligned(kRegionsPerMapping * kBlockBytes);
            bool noted = mapped != nullptr;
            for (uintptr_t i = 0; noted && i < kRegionsPerMapping; ++i) {
                noted = note_region(mapped + i * kBlockBytes, kMapSmallRegion);
            }
            if (!noted) {
                if (mapped != nullptr) {
                    for (uintptr_t i = 0; i < kRegionsPerMapping; ++i) {
                        (void)note_region(mapped + i * kBlockBytes, 0);
                    }
                    munmap(mapped, kRegionsPerMapping * kBlockBytes);
                }
                pthread_mutex_unlock(&g_depot.lock);
                return nullptr;
            }
            g_depot.carve = mapped;
            g_depot.carve_end = mapped + kRegionsPerMapping * kBlockBytes;
        }
        block = header_at(reinterpret_cast<uintptr_t>(g_depot.carve));
        g_depot.carve += kSmallBytes;
        // Set once, under the lock, and never cleared: other threads read it through block_of
        // for the slots of the blocks carved after it in its region.
        block->small = true;
    }
    pthread_mutex_unlock(&g_depot.lock);
    block->huge_pages = false;
    block->held.store(true, std::memory_order_release);
    note_root(block, true, kSmallBytes);
    return block;
}

void give_back_small_block(pool_block *block) {
    note_root(block, false, kSmallBytes);
    unpoison(block_start(block), kSmallBytes);
    block->held.store(false, std::memory_order_release);
    pthread_mutex_lock(&g_depot.lock);
    const bool warm = g_depot.free_count < kWarmSmallBlocks;
    if (!warm) {
        // Past the warm ones its pages go back, all but the header's: the first small block of
        // a region answers block_of for every slot of the region.
        static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
        if (page < kSmallBytes) {
            (void)madvise(block_start(block) + page, kSmallBytes - page, MADV_DONTNEED);
        }
    }
    block->depot_next = g_depot.free;
    g_depot.free = block;
    g_depot.free_count++;
    pthread_mutex_unlock(&g_depot.lock);
}

void unmap_block(pool_block *block) {
    if (block->small) {
        give_back_small_block(block);
        return;
    }
    (void)note_block(block, false);
    note_root(block, false);
    // The shadow of memory given back must be clean: whoever maps the range next owns it.
    unpoison(block_start(block), kBlockBytes);
    munmap(block_start(block), kBlockBytes);
}

// Makes `block` (fresh or spare) a block of `size_class`, all slots unused.
void format_block(pool_block *block, uint32_t size_class) {
    const auto slot_bytes = static_cast<uint32_t>((size_class + 1) * kGranule);
    const auto stride = static_cast<uint32_t>(slot_bytes + kSlotGap);
    char *first = reinterpret_cast<char *>(block) + kHeaderBytes;
    char *limit = block_start(block) + (block->small ? kSmallBytes : kBlockBytes);
    const size_t slots = static_cast<size_t>(limit - first) / stride;
    block->free_slots = nullptr;
    block->bump = first;
    block->end = first + slots * stride;
    block->stride = stride;
    block->slot_bytes = slot_bytes;
    block->size_class = size_class;
    block->live = 0;
    block->on_partial_list = false;
    block->partial_previous = nullptr;
    block->partial_next = nullptr;
    poison(first, static_cast<size_t>(limit - first));
}

}  // namespace

struct ov_node_pool {
    pool_block *current[kClasses];  // where each class allocates from; may be NULL
    pool_block *partial[kClasses];  // other blocks of the class with free slots
    pool_block *all;                // every block the pool holds
    pool_block *spare;              // an empty block kept for the next class that needs one
    uint64_t blocks;
    uint32_t class_blocks[kClasses];  // blocks formatted for each class, not yet retired
};

namespace {

void partial_push(ov_node_pool *pool, pool_block *block) {
    pool_block *&head = pool->partial[block->size_class];
    block->partial_previous = nullptr;
    block->partial_next = head;
    if (head != nullptr) {
        head->partial_previous = block;
    }
    head = block;
    block->on_partial_list = true;
}

void partial_remove(ov_node_pool *pool, pool_block *block) {
    if (block->partial_previous != nullptr) {
        block->partial_previous->partial_next = block->partial_next;
    } else {
        pool->partial[block->size_class] = block->partial_next;
    }
    if (block->partial_next != nullptr) {
        block->partial_next->partial_previous = block->partial_previous;
    }
    block->partial_previous = nullptr;
    block->partial_next = nullptr;
    block->on_partial_list = false;
}

void all_remove(ov_node_pool *pool, pool_block *block) {
    if (block->all_previous != nullptr) {
        block->all_previous->all_next = block->all_next;
    } else {
        pool->all = block->all_next;
    }
    if (block->all_next != nullptr) {
        block->all_next->all_previous = block->all_previous;
    }
    pool->blocks--;
}

// A new block, with huge pages when `huge`. They are asked for before the block is written: a
// block whose first page is already faulted in gets no huge page at its next fault.
pool_block *new_block(ov_node_pool *pool, bool huge, bool small) {
    pool_block *block = small ? take_small_block() : map_block();
    if (block == nullptr) {
        return nullptr;
    }
    if (!small) {
        // Advised before `small`, the block's first write.
        if (huge) {
            (void)madvise(block_start(block), kBlockBytes, MADV_HUGEPAGE);
        }
        block->small = false;
        block->huge_pages = huge;
    }
    block->pool = pool;
    block->all_previous = nullptr;
    block->all_next = pool->all;
    if (pool->all != nullptr) {
        pool->all->all_previous = block;
    }
    pool->all = block;
    pool->blocks++;
    return block;
}

void *take_slot(pool_block *block, size_t bytes) {
    void *slot = block->free_slots;
    if (slot != nullptr) {
        unpoison(slot, sizeof(void *));
        block->free_slots = *static_cast<void **>(slot);
    } else {
        slot = block->bump;
        block->bump += block->stride;
    }
    block->live++;
    unpoison(slot, bytes);
    return slot;
}

bool has_room(const pool_block *block) {
    return block->free_slots != nullptr || block->bump != block->end;
}

// The current block of `size_class` is full or missing: the next one is a partial block of the
// class, else the spare, else a new block.
pool_block *next_current(ov_node_pool *pool, uint32_t size_class) {
    pool_block *block = pool->partial[size_class];
    if (block != nullptr) {
        partial_remove(pool, block);
        pool->current[size_class] = block;
        return block;
    }
    const bool huge = pool->class_blocks[size_class] >= kHugePagesAfterBlocks;
    if (pool->spare != nullptr) {
        block = pool->spare;
        pool->spare = nullptr;
        if (huge != block->huge_pages) {
            (void)madvise(block_start(block), kBlockBytes, huge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
            block->huge_pages = huge;
        }
    } else {
        block = new_block(pool, huge, pool->class_blocks[size_class] == 0);
        if (block == nullptr) {
            return nullptr;
        }
    }
    format_block(block, size_class);
    pool->class_blocks[size_class]++;
    pool->current[size_class] = block;
    return block;
}

// A block none of whose slots is live and that no class allocates from.
void retire_block(ov_node_pool *pool, pool_block *block) {
    if (block->on_partial_list) {
        partial_remove(pool, block);
    }
    pool->class_blocks[block->size_class]--;
    if (pool->spare == nullptr && !block->small) {
        pool->spare = block;
        return;
    }
    all_remove(pool, block);
    unmap_block(block);
}

}  // namespace

namespace {

// ov_node_pool_allocate when the class's current block has no slot at hand (or there is no pool
// yet): out of line, so that the common way saves no registers.
[[gnu::noinline]] void *allocate_from_next_block(ov_node_pool **pool_slot, size_t bytes,
                                                 uint32_t size_class) {
    ov_node_pool *pool = *pool_slot;
    if (pool == nullptr) {
        pool = static_cast<ov_node_pool *>(std::calloc(1, sizeof(ov_node_pool)));
        if (pool == nullptr) {
            return nullptr;
        }
        *pool_slot = pool;
    }
    pool_block *block = pool->current[size_class];
    if (block == nullptr || !has_room(block)) {
        block = next_current(pool, size_class);
        if (block == nullptr) {
            return nullptr;
        }
    }
    return take_slot(block, bytes);
}

}  // namespace

void *ov_node_pool_allocate(ov_node_pool **pool_slot, size_t bytes) {
    const auto size_class = static_cast<uint32_t>((bytes == 0 ? 0 : bytes - 1) / kGranule);
    ov_node_pool *pool = *pool_slot;
    pool_block *block = pool != nullptr ? pool->current[size_class] : nullptr;
    if (block == nullptr || !has_room(block)) [[unlikely]] {
        return allocate_from_next_block(pool_slot, bytes, size_class);
    }
    return take_slot(block, bytes);
}

bool ov_node_pool_owns(const void *pointer) {
    const auto address = reinterpret_cast<uintptr_t>(pointer);
    const uint8_t kind = region_kind(address);
    if (kind != kMapSmallRegion) {
        return kind == kMapBlock;
    }
    // Regions of small blocks stay mapped; a block in the depot holds no slot.
    const pool_block *block = header_at(address & ~(kSmallBytes - 1));
    return reinterpret_cast<uintptr_t>(block) + kHeaderBytes <= address &&
           block->held.load(std::memory_order_acquire);
}

void ov_node_pool_free(void *slot) {
    pool_block *block = block_of(slot);
    check_not_free(slot);
    unpoison(slot, sizeof(void *));
    *static_cast<void **>(slot) = block->free_slots;
    block->free_slots = slot;
    poison(slot, block->slot_bytes);
    block->live--;
    ov_node_pool *pool = block->pool;
    if (pool == nullptr) {
        if (block->live == 0) {
            unmap_block(block);
        }
        return;
    }
    if (block == pool->current[block->size_class]) {
        return;
    }
    if (block->live == 0) {
        retire_block(pool, block);
    } else if (!block->on_partial_list) {
        partial_push(pool, block);
    }
}

size_t ov_node_pool_slot_bytes(const void *slot) {
    return block_of(slot)->slot_bytes;
}

void *ov_node_pool_reallocate(void *slot, size_t bytes) {
    pool_block *block = block_of(slot);
    const size_t kept = block->slot_bytes;
    if (bytes <= kept) {
        unpoison(slot, bytes);
        return slot;
    }
    void *moved = nullptr;
    if (bytes <= OV_NODE_POOL_MAX_BYTES && block->pool != nullptr) {
        ov_node_pool *pool = block->pool;
        moved = ov_node_pool_allocate(&pool, bytes);
    } else {
        moved = std::malloc(bytes);
    }
    if (moved != nullptr) {
        unpoison(slot, kept);
        std::memcpy(moved, slot, kept);
        ov_node_pool_free(slot);
    }
    return moved;
}

void ov_node_pool_destroy(ov_node_pool *pool) {
    if (pool == nullptr) {
        return;
    }
    pool_block *block = pool->all;
    while (block != nullptr) {
        pool_block *next = block->all_next;
        if (block->live == 0) {
            unmap_block(block);
        } else {
            block->pool = nullptr;
        }
        block = next;
    }
    std::free(pool);
}

uint64_t ov_node_pool_block_count(const ov_node_pool *pool) {
    return pool != nullptr ? pool->blocks : 0;
}

void ov_node_pool_refuse_new_blocks(bool refuse) {
    g_refuse_new_blocks.store(refuse, std::memory_order_relaxed);
}
