// The object family's site caches and construction plans: every answer through a cached site is
// the answer of the search by name (values, errors and their texts), across classes that
// alternate at one site, a subclass that overrides, receivers without the method or property,
// objects without metadata or with their properties defined by name, more classes than a site
// holds; and caching changes none of the runtime's counters.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "runtime/metadata.h"
#include "vm/engine_session.h"
#include "vm/interp.h"
#include "vm/interp_cache.h"
#include "vm/support/ir_builder.h"
#include "vm/support/program_run.h"
#include "vm/support/vm_harness.h"

namespace {

using zt::fn_builder;
using zt::ir_builder;
using zt::loaded_module;
using zt::program_result;
using zt::reg;
using zt::vm_harness;

// Classes Adder (Amount INTEGER = 1; Apply(x) = x + THIS.Amount), Doubler (Limit; Apply(x) =
// x * 2), Special inheriting Adder (Extra STRING; Apply(x) = x - 1), Plain (Amount; no
// methods) and K0..K3 (Apply(x) = 100 + k). Main returns one object of each, in that order.
struct shapes_module {
    ir_builder b;

    uint32_t apply(uint32_t klass, const char *owner, int op, int64_t k) {
        fn_builder f = b.function((std::string(owner) + ".Apply").c_str(), OV_IR_METHOD, owner);
        uint32_t self = f.receiver();
        uint32_t x = f.param("x");
        f.at(f.block("entry"));
        if (op == 0) {
            f.ret(f.binary("+", f.load(x), f.member_get(f.load(self), "Amount")));
        } else if (op == 1) {
            f.ret(f.binary("*", f.load(x), f.integer(2)));
        } else if (op == 2) {
            f.ret(f.binary("-", f.load(x), f.integer(1)));
        } else {
            f.ret(f.binary("+", f.integer(100), f.integer(k)));
        }
        b.method(klass, "Apply", f.id());
        return f.id();
    }

    shapes_module() {
        fn_builder m = b.function("Main");
        const uint32_t adder = b.klass("Adder");
        const uint32_t doubler = b.klass("Doubler");
        const uint32_t special = b.klass("Special", "Adder");
        const uint32_t plain = b.klass("Plain");
        fn_builder one = b.function("Adder.Amount", OV_IR_PROPERTY_INITIALIZER, "Adder");
        one.receiver();
        one.at(one.block("entry"));
        one.ret(one.integer(1));
        b.property(adder, "Amount", "INTEGER", one.id());
        b.property(doubler, "Limit", "INTEGER");
        b.property(special, "Extra", "STRING");
        b.property(plain, "Amount");
        apply(adder, "Adder", 0, 0);
        apply(doubler, "Doubler", 1, 0);
        apply(special, "Special", 2, 0);
        std::vector<uint32_t> ks;
        for (int k = 0; k < 4; ++k) {
            const std::string name = "K" + std::to_string(k);
            ks.push_back(b.klass(name.c_str()));
            apply(ks.back(), name.c_str(), 3, k);
        }
        // Never called: its instructions give the module the sites the tests use directly.
        fn_builder sites = b.function("Sites");
        uint32_t o = sites.param("o");
        sites.at(sites.block("entry"));
        sites.member_set(sites.load(o), "Amount", sites.member_get(sites.load(o), "Amount"));
        sites.print(
            {sites.member_get(sites.load(o), "Extra"), sites.member_get(sites.load(o), "Apply")});
        sites.ret(sites.call_method(sites.load(o), "Apply", {sites.integer(1)}));

        m.at(m.block("entry"));
        zt::reg objects[8] = {m.new_object(adder, "Adder"),     m.new_object(doubler, "Doubler"),
                              m.new_object(special, "Special"), m.new_object(plain, "Plain"),
                              m.new_object(ks[0], "K0"),        m.new_object(ks[1], "K1"),
                              m.new_object(ks[2], "K2"),        m.new_object(ks[3], "K3")};
        m.ret(m.array({objects[0], objects[1], objects[2], objects[3], objects[4], objects[5],
                       objects[6], objects[7]}));
    }
};

// What an operation answered: the value's text, or the error's code and message.
std::string answer(ov_vm_outcome *outcome) {
    std::string text = outcome->threw != 0 ? "threw " : "";
    if (const ov_error_node *error = ov_value_as_error(&outcome->value)) {
        text += std::string(error->code) + " " + error->message;
    } else {
        text += zt::value_text(outcome->value);
    }
    ov_value_release(&outcome->value);
    return text;
}

// A session on the module with its context entered; Main's objects in `objects`.
class ObjectCacheTest : public ::testing::Test {
public:
    void start(bool general_construction = false) {
        module_ = std::make_unique<loaded_module>(program_.b);
        ov_vm_engine_options options{};
        ov_value error{};
        session_ = ov_vm_engine_session_create(ov_vm_context(harness_.vm), module_->get(), &options,
                                               &error);
        ASSERT_NE(session_, nullptr);
        state_ = &session_->states[0];
        ASSERT_GE(state_->decoded->site_count, 5u);
        if (general_construction) {
            for (size_t c = 0; c < state_->class_count; ++c) {
                state_->class_plans[c].status = OV_VM_PLAN_GENERAL;
            }
        }
        ov_vm_execution_result result = ov_vm_engine_session_call(
            session_, ov_vm_engine_session_find_function(session_, "Main"), nullptr, 0);
        ASSERT_EQ(result.ok, 1);
        objects_ = result.value;
        ASSERT_EQ(ov_execution_context_enter(ov_vm_context(harness_.vm)), OV_STATUS_OK);
    }

    void TearDown() override {
        if (session_ == nullptr) {
            return;
        }
        ov_value_release(&objects_);
        EXPECT_EQ(ov_execution_context_leave(ov_vm_context(harness_.vm)), OV_STATUS_OK);
        EXPECT_EQ(ov_vm_engine_session_destroy(session_), OV_STATUS_OK);
    }

    ov_value object(size_t index) { return *ov_array_at(&objects_, index); }
    ov_vm_site_cache *site(uint32_t index) { return &state_->site_caches[index]; }

    std::string call(ov_value receiver, const char *name, ov_vm_site_cache *cache) {
        ov_value argument = ov_value_integer(10);
        ov_vm_outcome outcome{};
        invoke_method(&outcome, session_, &receiver, name, &argument, 1, &where_, cache);
        return answer(&outcome);
    }
    std::string get(ov_value receiver, const char *name, ov_vm_site_cache *cache) {
        ov_vm_outcome outcome{};
        member_get_value(&outcome, session_, &receiver, name, &where_, cache);
        return answer(&outcome);
    }
    std::string set(ov_value receiver, const char *name, ov_value value, ov_vm_site_cache *cache) {
        ov_vm_outcome outcome{};
        member_set_value(&outcome, session_, &receiver, name, &value, &where_, cache);
        ov_value_release(&value);
        return answer(&outcome);
    }

    shapes_module program_;
    vm_harness harness_;
    std::unique_ptr<loaded_module> module_;
    ov_vm_engine_session *session_ = nullptr;
    ov_vm_module_state *state_ = nullptr;
    ov_value objects_{};
    ov_source_location where_{"site.zs", 0, 7, 3};
};

TEST_F(ObjectCacheTest, MethodSitesAnswerLikeTheSearchAcrossClasses) {
    start();
    // Adder and Special alternate (Special overrides), Doubler joins, Plain has no Apply, and
    // the K classes push the others out of the site's ways and back.
    const size_t order[] = {0, 2, 0, 1, 3, 2, 1, 4, 5, 6, 7, 0, 3, 4, 2, 1, 0, 0, 2, 2};
    const std::string expected[] = {
        "11",  "20",  "9",   "threw OVR3014 class 'Plain' has no method named 'apply'",
        "100", "101", "102", "103"};
    ov_vm_site_cache *cache = site(0);
    for (int round = 0; round < 2; ++round) {
        for (size_t i : order) {
            SCOPED_TRACE(std::to_string(round) + ": object " + std::to_string(i));
            EXPECT_EQ(call(object(i), "apply", nullptr), expected[i]);
            EXPECT_EQ(call(object(i), "apply", cache), expected[i]);
        }
    }
    // Only classes the session built are keys, each in one way at most, each way holding it.
    std::vector<ov_class_metadata *> keys;
    for (const ov_vm_site_way &way : cache->ways) {
        ASSERT_NE(way.metadata, nullptr);
        EXPECT_EQ(std::count(keys.begin(), keys.end(), way.metadata), 0);
        keys.push_back(way.metadata);
    }
    const ov_value plain = object(3);
    EXPECT_EQ(std::count(keys.begin(), keys.end(), ov_value_class_metadata(&plain)), 0);
    // The last two classes seen answer from their ways.
    const ov_value special = object(2);
    const ov_vm_site_way *way = ov_site_way_of(cache, ov_value_class_metadata(&special));
    ASSERT_NE(way, nullptr);
    EXPECT_STREQ(way->call.method->display_name, "Special.Apply");
}

TEST_F(ObjectCacheTest, MemberSitesAnswerLikeTheSearch) {
    start();
    ov_vm_site_cache *set_site = site(2);
    ov_value adder = object(0);
    ov_value special = object(2);

    // Host-made objects: no metadata, and Special's metadata with the properties defined by
    // name in another order (the cached position must not be trusted for them).
    ov_value bare = ov_value_object(nullptr);
    ASSERT_TRUE(ov_object_define_property(&bare, "Amount", "STRING", ov_value_string("bare")));
    ov_value reordered = ov_value_object(ov_value_class_metadata(&special));
    ASSERT_TRUE(ov_object_define_property(&reordered, "Extra", nullptr, ov_value_string("e")));
    ASSERT_TRUE(ov_object_define_property(&reordered, "Amount", nullptr, ov_value_integer(42)));

    // A site belongs to one instruction, so to one member name (in one letter case or another
    // in these rows, which does not change what the name finds).
    ov_vm_site_cache *amount_site = site(1);
    ov_vm_site_cache *extra_site = site(3);
    ov_vm_site_cache *apply_site = site(4);
    struct row {
        const char *name;
        ov_value receiver;
        const char *member;
        ov_vm_site_cache *cache;
        const char *expected;
    };
    const row rows[] = {
        {"own property", adder, "AMOUNT", amount_site, "1"},
        {"inherited property at the same position", special, "amount", amount_site, "1"},
        {"a class without it", object(1), "Amount", amount_site,
         "threw OVR3014 class 'Doubler' has no property or method named 'Amount'"},
        {"a method read without parentheses", adder, "Apply", apply_site,
         "threw OVR3014 METHOD 'Apply' must be invoked with parentheses"},
        {"no metadata", bare, "amount", amount_site, "bare"},
        {"same class, properties defined by name", reordered, "Amount", amount_site, "42"},
        {"back to the cached class", special, "Amount", amount_site, "1"},
        {"a later property of a subclass", special, "Extra", extra_site, "NULL"},
        {"the subclass's property by name", reordered, "Extra", extra_site, "e"},
        {"a class that is not a MAP or OBJECT", ov_value_integer(3), "Amount", amount_site,
         "threw OVR3014 member access requires MAP or OBJECT, received INTEGER"},
    };
    for (int round = 0; round < 2; ++round) {
        for (const row &r : rows) {
            SCOPED_TRACE(std::to_string(round) + ": " + r.name);
            EXPECT_EQ(get(r.receiver, r.member, nullptr), r.expected);
            EXPECT_EQ(get(r.receiver, r.member, r.cache), r.expected);
        }
    }
    EXPECT_NE(ov_site_way_of(amount_site, ov_value_class_metadata(&special)), nullptr);
    EXPECT_EQ(ov_site_way_of(apply_site, ov_value_class_metadata(&adder)), nullptr)
        << "only found properties fill a way";

    // Writes: the declared type is checked on a hit as on a search, with the same message.
    for (ov_vm_site_cache *cache : {static_cast<ov_vm_site_cache *>(nullptr), set_site, set_site}) {
        SCOPED_TRACE(cache == nullptr ? "searched" : "cached");
        EXPECT_EQ(set(special, "AMOUNT", ov_value_string("x"), cache),
                  "threw OVR3004 cannot assign STRING to property 'AMOUNT' of type INTEGER");
        EXPECT_EQ(set(adder, "Amount", ov_value_integer(7), cache), "NULL");
        EXPECT_EQ(set(reordered, "Amount", ov_value_string("any"), cache), "NULL");
        EXPECT_EQ(set(object(1), "Amount", ov_value_integer(1), cache),
                  "threw OVR3014 class 'Doubler' has no writable property named 'Amount'");
    }
    EXPECT_EQ(get(adder, "amount", amount_site), "7");
    EXPECT_EQ(get(reordered, "amount", amount_site), "any");
    ov_value_release(&bare);
    ov_value_release(&reordered);
}

// The same work with and without caches, and with construction by plan or by the general path,
// leaves every counter of the runtime the same.
TEST(ObjectCacheCounters, CachingChangesNoRuntimeCounter) {
    auto run = [](bool cached) {
        struct fixture : ObjectCacheTest {
            void TestBody() override {}
        } f;
        f.start(!cached);
        for (int i = 0; i < 50; ++i) {
            for (size_t o = 0; o < 8; ++o) {
                (void)f.call(f.object(o), "Apply", cached ? f.site(0) : nullptr);
                (void)f.get(f.object(o), "Amount", cached ? f.site(1) : nullptr);
                (void)f.set(f.object(o), "Amount", ov_value_integer(i),
                            cached ? f.site(2) : nullptr);
            }
        }
        ov_vm_execution_result again = ov_vm_engine_session_call(
            f.session_, ov_vm_engine_session_find_function(f.session_, "Main"), nullptr, 0);
        EXPECT_EQ(again.ok, 1);
        ov_vm_execution_result_free(&again);
        ov_runtime_stats stats{};
        stats.size = sizeof stats;
        EXPECT_EQ(ov_runtime_get_stats(ov_execution_context_runtime(ov_vm_context(f.harness_.vm)),
                                       &stats),
                  OV_STATUS_OK);
        f.TearDown();
        f.session_ = nullptr;
        return stats;
    };
    const ov_runtime_stats plain = run(false);
    const ov_runtime_stats cached = run(true);
    EXPECT_EQ(cached.live_values, plain.live_values);
    EXPECT_EQ(cached.live_cells, plain.live_cells);
    EXPECT_EQ(cached.tracked_bytes, plain.tracked_bytes);
    EXPECT_EQ(cached.peak_tracked_bytes, plain.peak_tracked_bytes);
    EXPECT_EQ(cached.collections, plain.collections);
    EXPECT_EQ(cached.nodes_collected, plain.nodes_collected);
    EXPECT_EQ(cached.allocations_since_collection, plain.allocations_since_collection);
    EXPECT_EQ(cached.metadata_objects, plain.metadata_objects);
}

// An initializer of `klass`'s property `name` that prints `said` and returns `value`.
uint32_t printing_initializer(ir_builder &b, const char *owner, const char *said, int64_t value,
                              const char *reads = nullptr) {
    fn_builder f =
        b.function((std::string(owner) + ".init").c_str(), OV_IR_PROPERTY_INITIALIZER, owner);
    uint32_t self = f.receiver();
    f.at(f.block("entry"));
    f.print({f.string(said)});
    if (reads != nullptr) {
        f.ret(f.member_get(f.load(self), reads));
    } else {
        f.ret(f.integer(value));
    }
    return f.id();
}

// Construction by plan keeps the general path's order of definitions and initialisers, its
// failures at the moment they happen, and the output before them; the second object of a class
// (built from the cached plan) is built like the first.
TEST(ObjectPlanTest, PlansKeepTheOrderAndFailuresOfConstruction) {
    {
        SCOPED_TRACE("base first, then own, an initializer sees earlier properties only");
        ir_builder b;
        fn_builder f = b.function("Main");
        uint32_t base = b.klass("Base");
        uint32_t derived = b.klass("Derived", "Base");
        b.property(derived, "Own", "INTEGER", printing_initializer(b, "Derived", "own", 2));
        b.property(base, "First", "INTEGER", printing_initializer(b, "Base", "first", 1));
        fn_builder sum = b.function("Derived.Sum", OV_IR_METHOD, "Derived");
        uint32_t self = sum.receiver();
        sum.at(sum.block("entry"));
        sum.ret(sum.binary("+", sum.member_get(sum.load(self), "first"),
                           sum.member_get(sum.load(self), "own")));
        b.method(derived, "Sum", sum.id());
        f.at(f.block("entry"));
        reg one = f.new_object(derived, "Derived");
        reg two = f.new_object(derived, "Derived");
        f.ret(f.binary("+", f.call_method(one, "Sum"), f.call_method(two, "SUM")));
        program_result result = zt::run_program(b);
        ASSERT_TRUE(result.ok) << result.code << " " << result.text;
        EXPECT_EQ(result.text, "6");
        EXPECT_EQ(result.output, "first\nown\nfirst\nown\n");
    }
    {
        SCOPED_TRACE("a later property is not there yet");
        ir_builder b;
        fn_builder f = b.function("Main");
        uint32_t k = b.klass("Early");
        b.property(k, "A", "ANY", printing_initializer(b, "Early", "a", 0, "B"));
        b.property(k, "B", "INTEGER");
        f.at(f.block("entry"));
        f.ret(f.new_object(k, "Early"));
        program_result result = zt::run_program(b);
        EXPECT_EQ(result.code, "OVR3014");
        EXPECT_EQ(result.text, "class 'Early' has no property or method named 'B'");
        EXPECT_EQ(result.output, "a\n");
    }
    {
        SCOPED_TRACE("a duplicated name fails after the initialisers before it ran");
        ir_builder b;
        fn_builder f = b.function("Main");
        uint32_t base = b.klass("Base");
        uint32_t derived = b.klass("Derived", "Base");
        b.property(base, "Id", "INTEGER", printing_initializer(b, "Base", "base id", 1));
        b.property(derived, "ID", "INTEGER");
        f.at(f.block("entry"));
        f.ret(f.new_object(derived, "Derived"));
        program_result result = zt::run_program(b, false);
        EXPECT_EQ(result.code, "OVR3014");
        EXPECT_EQ(result.text, "property 'ID' is duplicated in class hierarchy 'Derived'");
        EXPECT_EQ(result.output, "base id\n");
    }
    {
        // Past the few names a layout compares by scanning, and deep enough that each class and
        // method is found through the module's name index at every step up the chain.
        SCOPED_TRACE("a long chain: Init and methods from far up, a name repeated far up");
        for (bool repeated : {false, true}) {
            ir_builder b;
            fn_builder f = b.function("Main");
            uint32_t root = b.klass("K0");
            b.property(root, "P0", "INTEGER", printing_initializer(b, "K0", "p0", 7));
            fn_builder get = b.function("K0.Get", OV_IR_METHOD, "K0");
            uint32_t self = get.receiver();
            get.at(get.block("entry"));
            get.ret(get.member_get(get.load(self), "p0"));
            b.method(root, "Get", get.id());
            uint32_t last = root;
            for (int i = 1; i < 40; ++i) {
                std::string name = "K" + std::to_string(i);
                last = b.klass(name.c_str(), ("K" + std::to_string(i - 1)).c_str());
                b.property(last, ("P" + std::to_string(i)).c_str(), "ANY");
            }
            if (repeated) {
                b.property(last, "p0", "ANY");
            }
            f.at(f.block("entry"));
            reg one = f.new_object(last, "K39");
            reg two = f.new_object(last, "k39");
            f.ret(f.binary("+", f.call_method(one, "GET"), f.call_method(two, "get")));
            program_result result = zt::run_program(b, false);
            if (repeated) {
                EXPECT_EQ(result.code, "OVR3014");
                EXPECT_EQ(result.text, "property 'p0' is duplicated in class hierarchy 'K39'");
                EXPECT_EQ(result.output, "p0\n");
            } else {
                ASSERT_TRUE(result.ok) << result.code << " " << result.text;
                EXPECT_EQ(result.text, "14");
                EXPECT_EQ(result.output, "p0\np0\n");
            }
        }
    }
    {
        SCOPED_TRACE("a base chain that loops");
        ir_builder b;
        fn_builder f = b.function("Main");
        uint32_t a = b.klass("A", "B");
        b.klass("B", "A");
        b.property(a, "P", "INTEGER", printing_initializer(b, "A", "never", 1));
        f.at(f.block("entry"));
        f.ret(f.new_object(a, "A"));
        program_result result = zt::run_program(b, false);
        EXPECT_EQ(result.code, "OVR3014");
        EXPECT_EQ(result.text, "invalid or cyclic class inheritance while creating an object");
        EXPECT_EQ(result.output, "");
    }
}

TEST_F(ObjectCacheTest, PlannedObjectsLendTheirNamesFromTheClass) {
    start();
    const ov_value special = object(2);
    const ov_object_node *node = ov_value_as_object(&special);
    const ov_class_metadata *metadata = ov_value_class_metadata(&special);
    ASSERT_EQ(ov_class_metadata_instance_property_count(metadata), 2u);
    ASSERT_EQ(node->layout_count, 2u);
    EXPECT_EQ(ov_object_capacity(node), 2u);
    EXPECT_EQ(ov_object_node_class_name(node), ov_class_metadata_name(metadata));
    for (uint64_t p = 0; p < 2; ++p) {
        EXPECT_EQ(ov_object_property_name(node, &node->properties[p]),
                  ov_class_metadata_instance_property(metadata, p)->name);
    }
    EXPECT_STREQ(ov_object_property_name(node, &node->properties[0]), "Amount");  // the base's first
    EXPECT_STREQ(ov_object_property_type_name(node, &node->properties[1]), "STRING");
}

}  // namespace
