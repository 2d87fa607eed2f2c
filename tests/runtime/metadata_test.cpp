// Class and callable metadata: creation from descriptors with its refusals, reference counts
// and the runtime's metadata count, every allocation failure cleaned up, and the builders from
// syntax trees (inheritance order, method replacement in any letter case, looping bases).
#include "runtime/metadata.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/ast.h"
#include "runtime/value.h"
#include "support/entered_runtime.h"

namespace {

// Each test runs against the runtime that EnteredRuntime provides, and this fixture adds a reading
// of how many metadata records are alive there. Tests take that count after creating, sharing and
// releasing records; a final 0 shows that no reference was left behind.
class Metadata : public EnteredRuntime {
protected:
    // Class and callable records both raise this one number. It is read anew at each call, so it
    // shows the state at that moment.
    uint64_t metadata_count() const { return stats().metadata_objects; }
};

// Gives "name:type" per property, in index order. The type name is appended as it is, so it must
// not be null: use this on records built from syntax trees, where an undeclared type reads "ANY",
// not on ones whose descriptor left the type null.
std::vector<std::string> property_names(const ov_class_metadata *m) {
    std::vector<std::string> names;
    for (uint64_t i = 0; i < ov_class_metadata_property_count(m); ++i) {
        const ov_class_property_record *p = ov_class_metadata_property(m, i);
        names.push_back(std::string(p->name) + ":" + p->type_name);
    }
    return names;
}

// "name(parameter,...):return type" per method.
std::vector<std::string> method_signatures(const ov_class_metadata *m) {
    std::vector<std::string> out;
    for (uint64_t i = 0; i < ov_class_metadata_method_count(m); ++i) {
        const ov_class_method_record *method = ov_class_metadata_method(m, i);
        std::string text = std::string(method->name) + "(";
        for (uint64_t p = 0; p < method->parameter_count; ++p) {
            // The comma depends on the index, not on the text, so an empty parameter name still
            // shows: the names "dx" and "" give "dx,".
            text += (p != 0 ? "," : "") + std::string(method->parameter_names[p]);
        }
        // A null return type is written "-", which keeps it apart from a declared or defaulted
        // "ANY".
        out.push_back(text + "):" + (method->return_type != nullptr ? method->return_type : "-"));
    }
    return out;
}

TEST_F(Metadata, ClassDescriptorIsCopiedWhole) {
    std::string class_name = "Point";
    std::string property = "X";
    // The null second name is deliberate: the method still has two parameters, and the copy must
    // keep the place of the unnamed one.
    const char *parameters[] = {"dx", nullptr};
    ov_class_property_descriptor properties[2] = {
        {sizeof(ov_class_property_descriptor), property.c_str(), "NUMBER", 7},
        {sizeof(ov_class_property_descriptor), "Y", nullptr, 0},
    };
    ov_class_method_descriptor methods[1] = {
        {sizeof(ov_class_method_descriptor), "Move", nullptr, 2, parameters, 0},
    };
    ov_class_metadata_descriptor d{sizeof d, class_name.c_str(), "Shape", "shapes.zs", {3, 5},
                                   2,        properties,         1,       methods};
    // Starting from an error means that the OK checked below can only have been written by the
    // create.
    ov_status status = OV_STATUS_INTERNAL_ERROR;
    ov_class_metadata *m = ov_class_metadata_create(runtime_, &d, &status);
    ASSERT_EQ(status, OV_STATUS_OK);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(metadata_count(), 1u);

    // The record owns its texts: the caller's buffers may change or die.
    class_name.assign("Changed");
    // Each new text is short enough for the buffer its string already has, so a record that had
    // kept the caller's pointers would now read "Changed" and "Z".
    property.assign("Z");
    EXPECT_STREQ(ov_class_metadata_name(m), "Point");
    EXPECT_STREQ(ov_class_metadata_base_name(m), "Shape");
    ov_metadata_source source = ov_class_metadata_source(m);
    EXPECT_STREQ(source.source_name, "shapes.zs");
    EXPECT_EQ(source.position.line, 3);
    EXPECT_EQ(source.position.column, 5);
    ASSERT_EQ(ov_class_metadata_property_count(m), 2u);
    const ov_class_property_record *x = ov_class_metadata_property(m, 0);
    EXPECT_EQ(x->size, sizeof(ov_class_property_record));
    EXPECT_STREQ(x->name, "X");
    EXPECT_STREQ(x->type_name, "NUMBER");
    EXPECT_EQ(x->reserved, 7u);
    EXPECT_EQ(ov_class_metadata_property(m, 1)->type_name, nullptr);
    // An index equal to the count is already out of range and gives null; the same is checked for
    // methods, with index 1 of 1.
    EXPECT_EQ(ov_class_metadata_property(m, 2), nullptr);
    // The nothing after the comma is the null second parameter name, and "-" is the null return
    // type.
    EXPECT_EQ(method_signatures(m), std::vector<std::string>{"Move(dx,):-"});
    EXPECT_EQ(ov_class_metadata_method(m, 1), nullptr);

    // Every value of the class shares the record; the last release frees it.
    ov_value object = ov_value_object(m);
    EXPECT_EQ(ov_value_class_metadata(&object), m);
    // This gives up the reference from the create. The object holds another, so the count stays at
    // 1 until the object is released too.
    ov_class_metadata_release(m);
    EXPECT_EQ(metadata_count(), 1u);
    ov_value_release(&object);
    EXPECT_EQ(metadata_count(), 0u);

    // Null is accepted throughout: the getters answer null or 0, release does nothing and retain
    // hands null back.
    EXPECT_EQ(ov_class_metadata_name(nullptr), nullptr);
    EXPECT_EQ(ov_class_metadata_property_count(nullptr), 0u);
    EXPECT_EQ(ov_class_metadata_source(nullptr).source_name, nullptr);
    ov_class_metadata_release(nullptr);
    EXPECT_EQ(ov_class_metadata_retain(nullptr), nullptr);
}

// Builds one descriptor for each way of being malformed and expects the same answer to all: no
// record, OV_STATUS_INVALID_ARGUMENT and an unchanged metadata count. The index printed on failure
// is the position in `cases`.
TEST_F(Metadata, MalformedClassDescriptorsAreRefused) {
    const ov_class_property_descriptor good_property{sizeof(ov_class_property_descriptor), "P",
                                                     nullptr, 0};
    const ov_class_method_descriptor good_method{
        sizeof(ov_class_method_descriptor), "M", nullptr, 0, nullptr, 0};
    // Sets the size and the name and leaves the rest zero or null, so that each case built from it
    // differs in one respect and a refusal can be put down to that.
    auto base = [&] {
        ov_class_metadata_descriptor d{};
        d.size = sizeof d;
        d.name = "C";
        return d;
    };
    ov_class_property_descriptor short_property = good_property;
    // One byte less than the struct is enough to be refused.
    short_property.size -= 1;
    ov_class_property_descriptor unnamed_property = good_property;
    unnamed_property.name = nullptr;
    ov_class_method_descriptor unnamed_method = good_method;
    unnamed_method.name = nullptr;
    ov_class_method_descriptor parameters_without_names = good_method;
    // The count now promises one name while the array of names is still null.
    parameters_without_names.parameter_count = 1;
    ov_class_method_descriptor short_method = good_method;
    short_method.size = 4;

    std::vector<ov_class_metadata_descriptor> cases;
    ov_class_metadata_descriptor d = base();
    d.size -= 1;
    cases.push_back(d);
    d = base();
    d.name = nullptr;
    cases.push_back(d);
    d = base();
    d.name = "";
    cases.push_back(d);
    d = base();
    d.property_count = 2;  // and no array
    cases.push_back(d);
    d = base();
    d.method_count = 1;
    cases.push_back(d);
    // The descriptor stores the pointer, not the entry, so the broken entries must live until the
    // loop over `cases` has run; they are locals of the test for that reason.
    for (const ov_class_property_descriptor *p : {&short_property, &unnamed_property}) {
        d = base();
        d.property_count = 1;
        d.properties = p;
        cases.push_back(d);
    }
    for (const ov_class_method_descriptor *m :
         {&unnamed_method, &parameters_without_names, &short_method}) {
        d = base();
        d.method_count = 1;
        d.methods = m;
        cases.push_back(d);
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        // The status starts as OK here, the reverse of the successful tests, so the refusal itself
        // has to write the error.
        ov_status status = OV_STATUS_OK;
        EXPECT_EQ(ov_class_metadata_create(runtime_, &cases[i], &status), nullptr) << i;
        EXPECT_EQ(status, OV_STATUS_INVALID_ARGUMENT) << i;
    }
    ov_status status = OV_STATUS_OK;
    EXPECT_EQ(ov_class_metadata_create(runtime_, nullptr, &status), nullptr);
    EXPECT_EQ(status, OV_STATUS_INVALID_ARGUMENT);
    // A refused create must not be counted, not even one that fails on a nested property or
    // method.
    EXPECT_EQ(metadata_count(), 0u);
}

TEST_F(Metadata, CallableDescriptorIsCopiedIntoItsOwnDescriptor) {
    const char *parameters[] = {"a", nullptr, "c"};
    const char *captures[] = {"outer"};
    struct ov_callable_metadata_descriptor d {};
    d.size = sizeof d;
    d.name = "Sum";
    d.return_type = "INTEGER";
    d.source_name = "main.zs";
    d.position = {10, 2};
    d.parameter_count = 3;
    d.parameter_names = parameters;
    d.capture_count = 1;
    d.capture_names = captures;
    ov_status status = OV_STATUS_INTERNAL_ERROR;
    // No runtime is passed, yet the record is counted in the fixture's runtime below: null stands
    // for the runtime that is entered.
    ov_callable_metadata *m = ov_callable_metadata_create(nullptr, &d, &status);
    ASSERT_EQ(status, OV_STATUS_OK);
    const struct ov_callable_metadata_descriptor *copy = ov_callable_metadata_descriptor(m);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, &d);
    EXPECT_EQ(copy->size, sizeof(struct ov_callable_metadata_descriptor));
    EXPECT_STREQ(copy->name, "Sum");
    // Comparing the pointers, not the texts, shows that the name was copied; the text alone would
    // be equal either way.
    EXPECT_NE(copy->name, d.name);
    EXPECT_STREQ(copy->return_type, "INTEGER");
    EXPECT_STREQ(copy->source_name, "main.zs");
    EXPECT_EQ(copy->position.line, 10);
    ASSERT_EQ(copy->parameter_count, 3u);
    // The null name comes back as an empty text, so readers of the copy can use each name without
    // a null check, and "c" keeps its index 2.
    EXPECT_STREQ(copy->parameter_names[1], "");
    EXPECT_STREQ(copy->parameter_names[2], "c");
    ASSERT_EQ(copy->capture_count, 1u);
    EXPECT_STREQ(copy->capture_names[0], "outer");
    EXPECT_EQ(metadata_count(), 1u);

    // The block takes a reference of its own. Releasing it leaves the one from the create, the
    // retain below makes two again, and the two releases after that bring the count to 0.
    ov_value block = ov_value_codeblock(nullptr, m, nullptr, 0);
    EXPECT_EQ(ov_value_callable_metadata(&block), m);
    EXPECT_EQ(ov_value_class_metadata(&block), nullptr);
    ov_value number = ov_value_integer(1);
    EXPECT_EQ(ov_value_callable_metadata(&number), nullptr);
    ov_value_release(&block);
    EXPECT_EQ(ov_callable_metadata_retain(m), m);
    ov_callable_metadata_release(m);
    ov_callable_metadata_release(m);
    EXPECT_EQ(metadata_count(), 0u);

    // Each bad descriptor is a fresh copy of the good one with one field spoiled. Here the capture
    // count stays 1 while its names are gone.
    struct ov_callable_metadata_descriptor bad = d;
    bad.capture_names = nullptr;
    EXPECT_EQ(ov_callable_metadata_create(nullptr, &bad, &status), nullptr);
    EXPECT_EQ(status, OV_STATUS_INVALID_ARGUMENT);
    bad = d;
    bad.name = nullptr;
    EXPECT_EQ(ov_callable_metadata_create(nullptr, &bad, &status), nullptr);
    bad = d;
    bad.size = 8;
    EXPECT_EQ(ov_callable_metadata_create(nullptr, &bad, &status), nullptr);
    EXPECT_EQ(ov_callable_metadata_descriptor(nullptr), nullptr);
    EXPECT_EQ(metadata_count(), 0u);
}

// An allocator that refuses the allocation numbered `fail_at` (0 never) and counts what is
// outstanding, so that a refused create can be seen to leave nothing behind.
struct FailingAllocator {
    uint64_t calls = 0;
    uint64_t fail_at = 0;
    int64_t outstanding = 0;

    // Calls are numbered only while a failure is armed, because the test of `fail_at` comes first
    // and skips the increment. Set `calls` to 0 before arming, or the number will not count from
    // the allocation you mean.
    bool refuse() { return fail_at != 0 && ++calls == fail_at; }
    static void *allocate(void *self, size_t size) {
        return static_cast<FailingAllocator *>(self)->take(std::malloc(size));
    }
    static void *callocate(void *self, size_t count, size_t size) {
        return static_cast<FailingAllocator *>(self)->take(std::calloc(count, size));
    }
    // A resized block is still one block, so `outstanding` stays as it is. A refusal leaves the
    // old block untouched with its owner, as realloc itself does when it fails.
    static void *reallocate(void *self, void *pointer, size_t size) {
        auto *a = static_cast<FailingAllocator *>(self);
        if (a->refuse()) {
            return nullptr;
        }
        return std::realloc(pointer, size);
    }
    static void release(void *self, void *pointer) {
        // Freeing null is allowed and must not lower the count, since no block was handed out for
        // it.
        if (pointer != nullptr) {
            static_cast<FailingAllocator *>(self)->outstanding--;
        }
        std::free(pointer);
    }
    // The block has already been obtained when the refusal is decided, so a refused one is freed
    // here and never counted. What is handed out raises `outstanding`, and `release` lowers it
    // again.
    void *take(void *block) {
        if (refuse()) {
            std::free(block);
            return nullptr;
        }
        outstanding++;
        return block;
    }
};

// A runtime whose allocations go through `allocator`.
ov_runtime *failing_runtime(FailingAllocator *allocator) {
    ov_runtime_config config;
    // The defaults go in first; done after the assignments below, this call would overwrite the
    // allocator.
    ov_runtime_config_init(&config);
    // This pointer comes back as `self` in each callback, so the allocator must outlive the
    // runtime.
    config.allocator.user_data = allocator;
    config.allocator.allocate = FailingAllocator::allocate;
    config.allocator.callocate = FailingAllocator::callocate;
    config.allocator.reallocate = FailingAllocator::reallocate;
    config.allocator.free = FailingAllocator::release;
    return ov_runtime_create(&config, nullptr);
}

// Refuses the first allocation of a create, then the second, and so on until one create gets
// through, so every step at which it can fail is tried without knowing how many there are. A
// create making five allocations would fail for `fail_at` 1 to 5 and succeed at 6.
TEST(MetadataMemory, EveryRefusedAllocationUndoesTheCreate) {
    FailingAllocator allocator;
    ov_status status = OV_STATUS_INTERNAL_ERROR;
    ov_runtime *runtime = failing_runtime(&allocator);
    ASSERT_NE(runtime, nullptr);

    const char *parameters[] = {"a", "b"};
    // One entry has its optional texts and the other leaves them null, so both ways of copying are
    // met while allocations fail.
    ov_class_property_descriptor properties[] = {
        {sizeof(ov_class_property_descriptor), "P", "STRING", 0},
        {sizeof(ov_class_property_descriptor), "Q", nullptr, 0}};
    ov_class_method_descriptor methods[] = {
        {sizeof(ov_class_method_descriptor), "M", "ANY", 2, parameters, 0},
        {sizeof(ov_class_method_descriptor), "N", nullptr, 0, nullptr, 0}};
    ov_class_metadata_descriptor cd{sizeof cd, "C", "B", "s.zs", {1, 1}, 2, properties, 2, methods};
    struct ov_callable_metadata_descriptor fd {
        sizeof fd, "F", "ANY", "s.zs", {1, 1}, 2, parameters, 2, parameters
    };

    // Round 0 creates class metadata and round 1 callable metadata.
    for (int which = 0; which < 2; ++which) {
        bool created = false;
        for (uint64_t fail_at = 1; !created; ++fail_at) {
            // Without this bound a create that failed for some other reason would keep the loop
            // running for ever.
            ASSERT_LT(fail_at, 100u) << "the create never succeeded";
            const int64_t before = allocator.outstanding;
            allocator.calls = 0;
            allocator.fail_at = fail_at;
            void *made =
                which == 0
                    ? static_cast<void *>(ov_class_metadata_create(runtime, &cd, &status))
                    : static_cast<void *>(ov_callable_metadata_create(runtime, &fd, &status));
            // Disarmed before anything else runs, so that the checks and the release below are not
            // refused an allocation.
            allocator.fail_at = 0;
            if (made == nullptr) {
                EXPECT_EQ(status, OV_STATUS_OUT_OF_MEMORY) << fail_at;
                EXPECT_EQ(allocator.outstanding, before)
                    << "leak when allocation " << fail_at << " is refused";
                continue;
            }
            created = true;
            if (which == 0) {
                ov_class_metadata_release(static_cast<ov_class_metadata *>(made));
            } else {
                ov_callable_metadata_release(static_cast<ov_callable_metadata *>(made));
            }
            // The successful create is held to the same balance: once released, it leaves no block
            // either.
            EXPECT_EQ(allocator.outstanding, before);
        }
    }

    // A runtime is not destroyed under a live record.
    ov_class_metadata *alive = ov_class_metadata_create(runtime, &cd, &status);
    ASSERT_NE(alive, nullptr);
    // The refusal with BUSY leaves the runtime usable: the record is then released through it and
    // the second destroy succeeds.
    EXPECT_EQ(ov_runtime_destroy(runtime), OV_STATUS_BUSY);
    ov_class_metadata_release(alive);
    EXPECT_EQ(ov_runtime_destroy(runtime), OV_STATUS_OK);
}

// The instance layout: copied once, names distinct in any letter case, set at most once, and
// every refused allocation leaves the record as it was.
TEST(MetadataMemory, InstanceLayoutIsCopiedOnceOrNotAtAll) {
    FailingAllocator allocator;
    ov_status status = OV_STATUS_INTERNAL_ERROR;
    ov_runtime *runtime = failing_runtime(&allocator);
    ASSERT_NE(runtime, nullptr);
    // Taken after the runtime exists and before the record does, so the comparison at the end
    // covers the record together with its layout.
    const int64_t baseline = allocator.outstanding;
    ov_class_property_descriptor own[] = {{sizeof(ov_class_property_descriptor), "Q", nullptr, 0}};
    ov_class_metadata_descriptor cd{sizeof cd, "C", "B", nullptr, {1, 1}, 1, own, 0, nullptr};
    ov_class_metadata *m = ov_class_metadata_create(runtime, &cd, &status);
    ASSERT_NE(m, nullptr);

    const uint32_t size = sizeof(ov_class_property_descriptor);
    // "Id" and "ID" differ in letter case alone, which is not enough to be distinct.
    const ov_class_property_descriptor clash[] = {{size, "Id", nullptr, 0}, {size, "ID", "X", 0}};
    const ov_class_property_descriptor unnamed[] = {{size, nullptr, nullptr, 0}};
    const ov_class_property_descriptor short_entry[] = {{size - 1, "P", nullptr, 0}};
    EXPECT_FALSE(ov_class_metadata_set_instance_layout(m, clash, 2));
    EXPECT_FALSE(ov_class_metadata_set_instance_layout(m, unnamed, 1));
    EXPECT_FALSE(ov_class_metadata_set_instance_layout(m, short_entry, 1));
    EXPECT_FALSE(ov_class_metadata_set_instance_layout(m, nullptr, 1));
    // With a count of 1 the clashing second entry is out of sight, so the null record is what gets
    // this refused.
    EXPECT_FALSE(ov_class_metadata_set_instance_layout(nullptr, clash, 1));
    EXPECT_EQ(ov_class_metadata_instance_property_count(m), 0u);

    std::string base_name = "P";
    const ov_class_property_descriptor layout[] = {{size, base_name.c_str(), "STRING", 0},
                                                   {size, "Q", nullptr, 0}};
    bool set = false;
    // The same record is tried again after each refusal, which also shows that a failed attempt
    // does not use up the one time a layout may be set.
    for (uint64_t fail_at = 1; !set; ++fail_at) {
        ASSERT_LT(fail_at, 20u) << "the layout was never set";
        const int64_t before = allocator.outstanding;
        allocator.calls = 0;
        allocator.fail_at = fail_at;
        set = ov_class_metadata_set_instance_layout(m, layout, 2);
        allocator.fail_at = 0;
        if (!set) {
            EXPECT_EQ(allocator.outstanding, before)
                << "leak when allocation " << fail_at << " is refused";
            EXPECT_EQ(ov_class_metadata_instance_property_count(m), 0u);
        }
    }
    // The layout must hold its own copy of "P" by now, as the checks below read it after the
    // caller's text has changed.
    base_name.assign("changed");
    ASSERT_EQ(ov_class_metadata_instance_property_count(m), 2u);
    EXPECT_STREQ(ov_class_metadata_instance_property(m, 0)->name, "P");
    EXPECT_STREQ(ov_class_metadata_instance_property(m, 0)->type_name, "STRING");
    EXPECT_EQ(ov_class_metadata_instance_property(m, 1)->type_name, nullptr);
    EXPECT_EQ(ov_class_metadata_instance_property(m, 2), nullptr);
    // This entry is valid by itself and is refused because a layout is already in place.
    EXPECT_FALSE(ov_class_metadata_set_instance_layout(m, layout, 1)) << "set twice";
    EXPECT_EQ(ov_class_metadata_property_count(m), 1u) << "the declared properties stay";
    ov_class_metadata_release(m);
    EXPECT_EQ(allocator.outstanding, baseline);
    EXPECT_EQ(ov_runtime_destroy(runtime), OV_STATUS_OK);
}

// ---------------------------------------------------------------------------
// Builders from syntax trees.

class MetadataFromAst : public Metadata {
protected:
    // The tree is freed before the base class tears the rest down. Freeing `program_` frees what
    // was added to it, so a test must attach each node it makes.
    void TearDown() override {
        ov_ast_free(program_);
        Metadata::TearDown();
    }

    // The source name and line given here are what the tests later read back from the metadata.
    // Without `type` the node gets no type name, which is how a member with no declared type is
    // made.
    ov_ast_node *node(ov_ast_kind kind, const char *text, const char *type = nullptr,
                      int line = 1) {
        ov_source_location location{"classes.zs", 0, line, 3};
        ov_ast_node *n = ov_ast_new(kind, &location, text);
        if (type != nullptr) {
            ov_ast_set_type_name(n, type);
        }
        return n;
    }

    ov_ast_node *add_class(const char *name, const char *base, int line = 1) {
        // The base class's name is kept as the type name of the class node; null makes a class
        // without a base.
        ov_ast_node *c = node(OV_AST_CLASS_DECL, name, base, line);
        ov_ast_add_child(program_, c);
        return c;
    }

    void add_property(ov_ast_node *c, const char *name, const char *type) {
        ov_ast_add_child(c, node(OV_AST_PROPERTY_DECL, name, type));
    }

    // A method whose parameters are written in parentheses (a Parameters first child) or, with
    // `in_body`, as a PARAMETERS statement opening its body.
    ov_ast_node *add_method(ov_ast_node *c, const char *name, const char *type,
                            std::vector<const char *> parameters, bool in_body = false) {
        ov_ast_node *m = node(OV_AST_METHOD_DECL, name, type);
        ov_ast_node *list = node(OV_AST_PARAMETERS, "HEADER");
        for (const char *p : parameters) {
            ov_ast_add_child(list, node(OV_AST_VAR_DECL, p));
        }
        ov_ast_node *body = node(OV_AST_BLOCK, nullptr);
        // The list goes in before the RETURN added below, since it has to be the statement that
        // opens the body.
        if (in_body) {
            ov_ast_add_child(body, list);
        } else {
            ov_ast_add_child(m, list);
        }
        ov_ast_add_child(body, node(OV_AST_RETURN, nullptr));
        ov_ast_add_child(m, body);
        ov_ast_add_child(c, m);
        return m;
    }

    ov_ast_node *program_ = ov_ast_new(OV_AST_PROGRAM, nullptr, nullptr);
};

TEST_F(MetadataFromAst, BaseMembersComeFirstAndMethodsAreReplacedInPlace) {
    ov_ast_node *animal = add_class("Animal", nullptr);
    add_property(animal, "Name", "STRING");
    add_property(animal, "Age", nullptr);
    add_method(animal, "Speak", "STRING", {});
    add_method(animal, "Move", nullptr, {"distance"});
    // The base is spelt "ANIMAL" while the class is "Animal", so the lookup must ignore case; the
    // metadata still reports the name as written here.
    ov_ast_node *dog = add_class("Dog", "ANIMAL", 7);
    add_property(dog, "Breed", "STRING");
    add_property(dog, "Name", "STRING");  // listed again, never merged
    add_method(dog, "SPEAK", "STRING", {"loud"});
    add_method(dog, "Fetch", "LOGICAL", {"thing", "times"}, true);

    ov_class_metadata *m = ov_class_metadata_from_ast(runtime_, program_, dog);
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(ov_class_metadata_name(m), "Dog");
    EXPECT_STREQ(ov_class_metadata_base_name(m), "ANIMAL");
    EXPECT_STREQ(ov_class_metadata_source(m).source_name, "classes.zs");
    EXPECT_EQ(ov_class_metadata_source(m).position.line, 7);
    // The base's two properties come first, then the class's own in order. "Name" therefore
    // appears twice, and the undeclared type of "Age" reads "ANY".
    EXPECT_EQ(property_names(m),
              (std::vector<std::string>{"Name:STRING", "Age:ANY", "Breed:STRING", "Name:STRING"}));
    // "SPEAK" takes the first place, where the base had "Speak", and brings its own spelling and
    // parameter. "Move" stays second as inherited, and "Fetch", new in the class, goes to the end.
    EXPECT_EQ(method_signatures(m),
              (std::vector<std::string>{"SPEAK(loud):STRING", "Move(distance):ANY",
                                        "Fetch(thing,times):LOGICAL"}));
    ov_class_metadata_release(m);

    // Without the program the base cannot be found: the class stands alone.
    m = ov_class_metadata_from_ast(runtime_, nullptr, dog);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(property_names(m), (std::vector<std::string>{"Breed:STRING", "Name:STRING"}));
    ov_class_metadata_release(m);
    EXPECT_EQ(metadata_count(), 0u);
}

TEST_F(MetadataFromAst, ChainsOfBasesAndMissingBases) {
    // A base that is not in the program is no error: the class is treated as the root of its
    // chain.
    ov_ast_node *a = add_class("A", "Nowhere");
    add_property(a, "PA", nullptr);
    ov_ast_node *b = add_class("B", "a");
    add_property(b, "PB", nullptr);
    ov_ast_node *c = add_class("C", "B");
    add_property(c, "PC", nullptr);
    ov_class_metadata *m = ov_class_metadata_from_ast(runtime_, program_, c);
    ASSERT_NE(m, nullptr);
    // The chain runs from C to B to A, but the members are listed from the far end: A's first and
    // C's own last.
    EXPECT_EQ(property_names(m), (std::vector<std::string>{"PA:ANY", "PB:ANY", "PC:ANY"}));
    ov_class_metadata_release(m);

    // The first class of the base's name is the one followed.
    add_property(add_class("B", nullptr), "Shadowed", nullptr);
    m = ov_class_metadata_from_ast(runtime_, program_, c);
    ASSERT_NE(m, nullptr);
    // Following the second B would give "Shadowed" and "PC", 2 properties; 3 means that the chain
    // still goes through the first B to A.
    EXPECT_EQ(ov_class_metadata_property_count(m), 3u);
    ov_class_metadata_release(m);
}

// X leads to Y, Y to Z and Z back to X, while Self names itself, each link closing in another
// letter case. The builder refuses such a class outright instead of returning the members gathered
// so far.
TEST_F(MetadataFromAst, LoopingBaseChainsEndWithoutMetadata) {
    ov_ast_node *x = add_class("X", "Y");
    ov_ast_node *y = add_class("Y", "Z");
    add_class("Z", "x");
    ov_ast_node *self = add_class("Self", "SELF");
    EXPECT_EQ(ov_class_metadata_from_ast(runtime_, program_, x), nullptr);
    EXPECT_EQ(ov_class_metadata_from_ast(runtime_, program_, y), nullptr);
    EXPECT_EQ(ov_class_metadata_from_ast(runtime_, program_, self), nullptr);
    EXPECT_EQ(metadata_count(), 0u);
}

TEST_F(MetadataFromAst, RefusesNodesOfOtherKindsAndUnnamedMembers) {
    EXPECT_EQ(ov_class_metadata_from_ast(runtime_, program_, nullptr), nullptr);
    EXPECT_EQ(ov_class_metadata_from_ast(runtime_, program_, program_), nullptr);
    ov_ast_node *c = add_class("C", nullptr);
    // One unnamed property is enough to refuse the whole class.
    add_property(c, nullptr, "STRING");
    EXPECT_EQ(ov_class_metadata_from_ast(runtime_, program_, c), nullptr);
    EXPECT_EQ(ov_class_metadata_from_ast(runtime_, program_, add_class(nullptr, nullptr)), nullptr);
    EXPECT_EQ(metadata_count(), 0u);
}

TEST_F(MetadataFromAst, CodeBlocksNameTheirParametersAndCaptures) {
    // The leading VAR_DECL children are the parameters and the expression after them is the body.
    ov_ast_node *block = node(OV_AST_CODE_BLOCK, "{", nullptr, 4);
    ov_ast_add_child(block, node(OV_AST_VAR_DECL, "x"));
    ov_ast_add_child(block, node(OV_AST_VAR_DECL, "y"));
    ov_ast_add_child(block, node(OV_AST_BINARY, "+"));
    ov_ast_add_child(program_, block);
    const char *captures[] = {"total"};

    // The capture names are handed in by the caller, while the parameters, the source and the line
    // come from the tree.
    ov_callable_metadata *m = ov_callable_metadata_from_codeblock_ast(runtime_, block, captures, 1);
    ASSERT_NE(m, nullptr);
    const struct ov_callable_metadata_descriptor *d = ov_callable_metadata_descriptor(m);
    // A code block has no name of its own, so a fixed one is reported and not the node's text,
    // "{".
    EXPECT_STREQ(d->name, "<codeblock>");
    EXPECT_STREQ(d->return_type, "ANY");
    EXPECT_STREQ(d->source_name, "classes.zs");
    EXPECT_EQ(d->position.line, 4);
    ASSERT_EQ(d->parameter_count, 2u);
    EXPECT_STREQ(d->parameter_names[0], "x");
    EXPECT_STREQ(d->parameter_names[1], "y");
    ASSERT_EQ(d->capture_count, 1u);
    EXPECT_STREQ(d->capture_names[0], "total");
    ov_callable_metadata_release(m);

    // The body alone: no parameters. Captures without their names are refused.
    ov_ast_node *bare = node(OV_AST_CODE_BLOCK, "{");
    ov_ast_add_child(bare, node(OV_AST_LITERAL, "1"));
    ov_ast_add_child(program_, bare);
    m = ov_callable_metadata_from_codeblock_ast(runtime_, bare, nullptr, 0);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(ov_callable_metadata_descriptor(m)->parameter_count, 0u);
    ov_callable_metadata_release(m);
    EXPECT_EQ(ov_callable_metadata_from_codeblock_ast(runtime_, bare, nullptr, 2), nullptr);

    // A block with no children has no body, and is refused where the parameterless one above was
    // accepted.
    ov_ast_node *empty = node(OV_AST_CODE_BLOCK, "{");
    ov_ast_add_child(program_, empty);
    EXPECT_EQ(ov_callable_metadata_from_codeblock_ast(runtime_, empty, nullptr, 0), nullptr);
    EXPECT_EQ(ov_callable_metadata_from_codeblock_ast(runtime_, program_, nullptr, 0), nullptr);
    EXPECT_EQ(metadata_count(), 0u);
}

}  // namespace
