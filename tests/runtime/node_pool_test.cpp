// Node slots from the pool where they can break unseen: a node made on one thread and freed on
// another, runtimes on two threads at once, blocks emptied and taken again, a large pool without
// huge pages, a pool that can get no block, and (under AddressSanitizer) a node read after its
// death.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <string>

#include <sys/prctl.h>

#include <gtest/gtest.h>

#include "runtime/metadata.h"
#include "runtime/node_pool.h"
#include "runtime/runtime.h"
#include "runtime/runtime_internal.h"
#include "runtime/value.h"

namespace {

// A runtime on the system allocator (so its nodes come from the pool) that any thread may
// enter.
ov_runtime *pooled_runtime() {
    ov_runtime_config config;
    ov_runtime_config_init(&config);
    config.flags = OV_RUNTIME_AUTO_COLLECT;
    ov_runtime *runtime = ov_runtime_create(&config, nullptr);
    EXPECT_NE(runtime, nullptr);
    EXPECT_TRUE(runtime->pools_nodes);
    return runtime;
}

// Builds `count` values of several node sizes: arrays, texts, and arrays holding a text and a
// cell-free map, so that several size classes fill at once.
std::vector<ov_value> build_values(uint64_t count) {
    std::vector<ov_value> values;
    values.reserve(count);
    for (uint64_t i = 0; i < count; ++i) {
        ov_value array = ov_value_array();
        EXPECT_TRUE(ov_array_append(&array, ov_value_string("node")));
        EXPECT_TRUE(ov_array_append(&array, ov_value_map()));
        values.push_back(array);
    }
    return values;
}

uint64_t checksum(std::vector<ov_value> &values) {
    uint64_t total = 0;
    for (ov_value &value : values) {
        total += ov_array_count(&value) + ov_value_string_length(ov_array_at(&value, 0));
    }
    return total;
}

void release_all(std::vector<ov_value> &values) {
    for (ov_value &value : values) {
        ov_value_release(&value);
    }
    values.clear();
}

// A figure of /proc/vmstat (0 when it cannot be read).
uint64_t vmstat(const std::string &name) {
    std::FILE *file = std::fopen("/proc/vmstat", "r");
    if (file == nullptr) {
        return 0;
    }
    char key[128];
    unsigned long long value = 0;
    uint64_t found = 0;
    while (std::fscanf(file, "%127s %llu", key, &value) == 2) {
        if (name == key) {
            found = value;
            break;
        }
    }
    std::fclose(file);
    return found;
}

// The AnonHugePages of the mapping of /proc/self/smaps that holds `address`, in kB.
uint64_t huge_kb_at(const void *address) {
    std::FILE *file = std::fopen("/proc/self/smaps", "r");
    if (file == nullptr) {
        return 0;
    }
    const auto at = reinterpret_cast<uintptr_t>(address);
    bool inside_mapping = false;
    uint64_t huge = 0;
    char line[512];
    while (std::fgets(line, sizeof line, file) != nullptr) {
        unsigned long start = 0;
        unsigned long end = 0;
        if (std::sscanf(line, "%lx-%lx ", &start, &end) == 2) {
            inside_mapping = start <= at && at < end;
            continue;
        }
        unsigned long long kb = 0;
        if (inside_mapping && std::sscanf(line, "AnonHugePages: %llu kB", &kb) == 1) {
            huge = kb;
            break;
        }
    }
    std::fclose(file);
    return huge;
}

// The bracketed choice of a transparent huge page setting ("" when it cannot be read).
std::string huge_page_setting(const char *path) {
    std::FILE *file = std::fopen(path, "r");
    if (file == nullptr) {
        return "";
    }
    char text[256] = {};
    const size_t read = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    const char *open = std::strchr(text, '[');
    const char *close = open != nullptr ? std::strchr(open, ']') : nullptr;
    return read != 0 && close != nullptr ? std::string(open + 1, close) : "";
}

// Whether a region advised MADV_HUGEPAGE may get 2 MiB pages here: the system setting, the
// 2 MiB size's own setting where the kernel has one, and the process not opted out.
bool huge_pages_offered() {
    const std::string system = huge_page_setting("/sys/kernel/mm/transparent_hugepage/enabled");
    if (system.empty() || system == "never") {
        return false;
    }
    const std::string size =
        huge_page_setting("/sys/kernel/mm/transparent_hugepage/hugepages-2048kB/enabled");
    if (size == "never") {
        return false;
    }
    return prctl(PR_GET_THP_DISABLE, 0, 0, 0, 0) == 0;
}

// Runs `body` inside a fresh context of `runtime` on the calling thread.
template <typename Body>
void inside(ov_runtime *runtime, Body &&body) {
    ov_execution_context *context = ov_execution_context_create(runtime, nullptr);
    ASSERT_NE(context, nullptr);
    ASSERT_EQ(ov_execution_context_enter(context), OV_STATUS_OK);
    body();
    EXPECT_EQ(ov_execution_context_leave(context), OV_STATUS_OK);
    ov_execution_context_destroy(context);
}

TEST(NodePoolTest, NodesMadeOnOneThreadAreFreedOnAnother) {
    ov_runtime *runtime = pooled_runtime();
    std::vector<ov_value> values;
    std::thread maker([&] { inside(runtime, [&] { values = build_values(30000); }); });
    maker.join();
    EXPECT_GT(ov_node_pool_block_count(runtime->node_pool), 1u);
    std::thread dropper([&] {
        inside(runtime, [&] {
            EXPECT_EQ(checksum(values), 30000u * 6);
            release_all(values);
        });
    });
    dropper.join();
    ov_runtime_stats stats{};
    stats.size = sizeof stats;
    ASSERT_EQ(ov_runtime_get_stats(runtime, &stats), OV_STATUS_OK);
    EXPECT_EQ(stats.live_values, 0u);
    EXPECT_EQ(ov_runtime_destroy(runtime), OV_STATUS_OK);
}

TEST(NodePoolTest, RuntimesOnTwoThreadsKeepTheirOwnPools) {
    auto churn = [] {
        ov_runtime *runtime = pooled_runtime();
        inside(runtime, [&] {
            for (int round = 0; round < 4; ++round) {
                std::vector<ov_value> values = build_values(20000);
                EXPECT_EQ(checksum(values), 20000u * 6);
                release_all(values);
            }
        });
        EXPECT_EQ(ov_runtime_destroy(runtime), OV_STATUS_OK);
    };
    std::thread first(churn);
    std::thread second(churn);
    first.join();
    second.join();
}

TEST(NodePoolTest, EmptiedBlocksAreGivenBackAndTakenAgain) {
    ov_runtime *runtime = pooled_runtime();
    inside(runtime, [&] {
        std::vector<ov_value> values = build_values(60000);
        const uint64_t full = ov_node_pool_block_count(runtime->node_pool);
        EXPECT_GE(full, 10u);
        release_all(values);
        // The block each class allocates from stays (five classes: the array, map and text
        // nodes, items for one and for two), plus the spare; the rest were unmapped.
        const uint64_t emptied = ov_node_pool_block_count(runtime->node_pool);
        EXPECT_LE(emptied, 6u);
        EXPECT_LT(emptied, full);
        // Building the same again maps no more than the first time.
        values = build_values(60000);
        EXPECT_EQ(checksum(values), 60000u * 6);
        EXPECT_LE(ov_node_pool_block_count(runtime->node_pool), full);
        release_all(values);
    });
    EXPECT_EQ(ov_runtime_destroy(runtime), OV_STATUS_OK);
}

TEST(NodePoolTest, SlotsOfARegionOutliveItsFirstBlockGoingCold) {
    // Small blocks sit 32 to a 2 MiB region; a slot's block is found from the region's first
    // block, whose pages the depot may give back while later blocks of the region are in use.
    // Many pools of one slot each, so that several regions fill: the first block of each region
    // is given back past the warm ones, then the slots of its region's other blocks are read and
    // freed.
    constexpr size_t kPools = 1200;
    constexpr uintptr_t kRegion = uintptr_t{2} << 20;
    constexpr uintptr_t kSmall = uintptr_t{64} << 10;
    std::vector<ov_node_pool *> pools(kPools, nullptr);
    std::vector<void *> slots(kPools, nullptr);
    std::vector<uintptr_t> firsts;  // regions whose first block one of these pools holds
    for (size_t i = 0; i < kPools; ++i) {
        slots[i] = ov_node_pool_allocate(&pools[i], 24);
        ASSERT_NE(slots[i], nullptr);
        std::memset(slots[i], 0x33, 24);
        const auto address = reinterpret_cast<uintptr_t>(slots[i]);
        if ((address & (kRegion - 1)) < kSmall) {
            firsts.push_back(address & ~(kRegion - 1));
        }
    }
    const auto is_first = [&](size_t i) {
        return (reinterpret_cast<uintptr_t>(slots[i]) & (kRegion - 1)) < kSmall;
    };
    const auto end_pool = [&](size_t i) {
        ov_node_pool_free(slots[i]);
        ov_node_pool_destroy(pools[i]);
        slots[i] = nullptr;
    };
    // One slot kept in each of those regions, past its first block.
    std::vector<size_t> kept;
    for (size_t i = 0; i < kPools; ++i) {
        const uintptr_t region = reinterpret_cast<uintptr_t>(slots[i]) & ~(kRegion - 1);
        auto held = std::find(firsts.begin(), firsts.end(), region);
        if (!is_first(i) && held != firsts.end()) {
            kept.push_back(i);
            firsts.erase(held);
        }
    }
    // The other blocks fill the depot's warm ones; the regions' first blocks go back last, cold.
    for (int pass = 0; pass < 2; ++pass) {
        for (size_t i = 0; i < kPools; ++i) {
            if (slots[i] != nullptr && is_first(i) == (pass == 1) &&
                std::find(kept.begin(), kept.end(), i) == kept.end()) {
                end_pool(i);
            }
        }
    }
    ASSERT_FALSE(kept.empty());
    for (size_t i : kept) {
        ASSERT_EQ(ov_node_pool_slot_bytes(slots[i]), 24u) << i;
        ASSERT_EQ(static_cast<unsigned char *>(slots[i])[23], 0x33) << i;
        end_pool(i);
    }
}

TEST(NodePoolTest, APoolPastTwoBlocksOfAClassGetsHugePages) {
    // A large structure should not pay a page fault per 4 KiB: the third block of a class is
    // asked for huge pages, which only a block whose first page is not yet touched can get.
    if (!huge_pages_offered()) {
        GTEST_SKIP() << "transparent huge pages are off";
    }
    const uint64_t fallbacks = vmstat("thp_fault_fallback");
    ov_node_pool *pool = nullptr;
    constexpr size_t kSlot = 64;
    std::vector<void *> slots;
    // Three blocks' worth of one class: the first (small) and the second without, the third with.
    const size_t count = 3 * (size_t{2} << 20) / kSlot;
    slots.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        void *slot = ov_node_pool_allocate(&pool, kSlot);
        ASSERT_NE(slot, nullptr);
        std::memset(slot, 1, kSlot);
        slots.push_back(slot);
    }
    const uint64_t huge = huge_kb_at(slots.back());
    const bool fell_back = vmstat("thp_fault_fallback") != fallbacks;
    for (void *slot : slots) {
        ov_node_pool_free(slot);
    }
    ov_node_pool_destroy(pool);
    if (huge == 0 && fell_back) {
        GTEST_SKIP() << "the system had no huge page to give";
    }
    EXPECT_GT(huge, 0u);
}

TEST(NodePoolTest, SlotsSurviveTheirRuntimeUntilTheyAreFreed) {
    // A slot still held when its pool ends keeps its block mapped until it comes back.
    ov_runtime *runtime = pooled_runtime();
    void *slot = ov_runtime_allocate_node(runtime, 80);
    ASSERT_NE(slot, nullptr);
    ASSERT_TRUE(ov_node_pool_owns(slot));
    EXPECT_EQ(ov_node_pool_slot_bytes(slot), 80u);
    std::memset(slot, 0x5a, 80);
    EXPECT_EQ(ov_runtime_destroy(runtime), OV_STATUS_OK);
    EXPECT_EQ(static_cast<unsigned char *>(slot)[79], 0x5a);
    ov_runtime_free(nullptr, slot);
    EXPECT_FALSE(ov_node_pool_owns(slot));
}

TEST(NodePoolTest, ACallerAllocatorGetsEveryNode) {
    ov_runtime_config config;
    ov_runtime_config_init(&config);
    config.allocator.allocate = [](void *, size_t size) { return std::malloc(size); };
    config.allocator.callocate = [](void *, size_t count, size_t size) {
        return std::calloc(count, size);
    };
    config.allocator.reallocate = [](void *, void *pointer, size_t size) {
        return std::realloc(pointer, size);
    };
    config.allocator.free = [](void *, void *pointer) { std::free(pointer); };
    ov_runtime *runtime = ov_runtime_create(&config, nullptr);
    ASSERT_NE(runtime, nullptr);
    EXPECT_FALSE(runtime->pools_nodes);
    inside(runtime, [&] {
        ov_value array = ov_value_array();
        EXPECT_FALSE(ov_node_pool_owns(array.as.node));
        ov_value_release(&array);
    });
    EXPECT_EQ(runtime->node_pool, nullptr);
    EXPECT_EQ(ov_runtime_destroy(runtime), OV_STATUS_OK);
}

// A pool that can get no block refuses the node as any allocation that runs out is refused:
// the refusal is noted for the operation that asked (which fails it), and the process goes on.
// Run in a child, as the refusal of blocks is the whole process's.
TEST(NodePoolDeathTest, APoolWithoutBlocksRefusesTheNodeAndGoesOn) {
    EXPECT_EXIT(
        {
            ov_runtime *runtime = pooled_runtime();
            ov_node_pool_refuse_new_blocks(true);
            ov_execution_context *context = ov_execution_context_create(runtime, nullptr);
            (void)ov_execution_context_enter(context);
            ov_value array = ov_value_array();
            const bool refused = ov_runtime_take_memory_refused();
            ov_value_release(&array);
            std::fprintf(stderr, "refused %d\n", refused ? 1 : 0);
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "refused 1");
}

#if defined(__SANITIZE_ADDRESS__)
TEST(NodePoolDeathTest, ANodeReadAfterItsDeathIsReported) {
    EXPECT_DEATH(
        {
            ov_runtime *runtime = pooled_runtime();
            ov_execution_context *context = ov_execution_context_create(runtime, nullptr);
            (void)ov_execution_context_enter(context);
            ov_value array = ov_value_array();
            auto *node = reinterpret_cast<volatile ov_array_node *>(array.as.node);
            ov_value_release(&array);
            std::printf("%llu\n", static_cast<unsigned long long>(node->count));
        },
        "use-after-poison");
}
#endif

}  // namespace
