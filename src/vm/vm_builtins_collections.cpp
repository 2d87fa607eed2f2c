// The virtual machine's own built-ins of arrays, maps and objects, and EVAL.
//
// Arrays and maps passed here are the caller's containers: AADD, ASET, AINS, ADEL, MAPSET and
// MAPREMOVE change them in place, and only after every check has passed. A container stores a
// new reference to the value it is given (the argument itself stays the caller's).
#include <cstdio>
#include <cstring>

#include "runtime/platform/platform.h"
#include "vm/builtin_dispatch.h"
#include "vm/builtins.h"
#include "vm/bytecode_prepared.h"
#include "vm/interp_object.h"
#include "vm/vm_builtins.h"

namespace {

// True when an element of the ARRAY is a STRING equal to `name` ASCII case-insensitively.
bool string_array_contains(const ov_value *array, const char *name);

using call = ov_vm_own_call;

// These texts fill the second slot of the OVR3010 message, so AADD on a wrong first argument reads
// "AADD() expects an ARRAY and the required arguments, received ...". They are used when the first
// argument fails the kind test in container().
constexpr const char *kArrayExpectation = "an ARRAY and the required arguments";
constexpr const char *kMapExpectation = "a MAP and the required arguments";
constexpr const char *kObjectExpectation = "an OBJECT and the required arguments";

// The one-based index argument of ASET, AINS and ADEL, at most `highest`. False with the error.
bool array_index(const call &c, uint64_t highest, uint64_t *index_out) {
    // The lower bound is tested while the value is still signed. A negative index cast to uint64_t
    // first would become a huge number and be reported as out of range instead of as a type error.
    int64_t index = 0;
    if (!get_integer_argument(c.argument(1), &index) || index < 1) {
        c.type_error("a positive one-based INTEGER index", c.argument(1));
        return false;
    }
    // With three elements, ASET and ADEL pass 3 as `highest` and AINS passes 4. On an empty ARRAY
    // the first two pass 0, so every index is refused with the range 1..0. `index_out` is written
    // only on success, as the zero-based position.
    if (static_cast<uint64_t>(index) > highest) {
        c.failf("OVR3013", "%s() index %lld is outside the valid range 1..%zu", c.name,
                static_cast<long long>(index), static_cast<size_t>(highest));
        return false;
    }
    *index_out = static_cast<uint64_t>(index) - 1;
    return true;
}

// A setter refused the change (a value of another runtime); the container is unchanged.
void container_refused(const call &c, const char *kind) {
    // `kind` names the container whose change failed, which need not be the argument: KEYS and
    // VALUES report the ARRAY they are building.
    c.failf("OVR3013", "%s() could not change the %s", c.name, kind);
}

}  // namespace

// Serves AADD, ASET, AINS and ADEL. Each path ends the call exactly once, through done() or
// through an error set by container(), array_index() or container_refused(). The first three
// return the value they stored, ADEL the element it took out.
void ov_vm_builtin_array(const call &c) {
    const uint32_t id = c.id;
    const ov_value *given = c.container(OV_VALUE_ARRAY, kArrayExpectation);
    if (given == nullptr) {
        return;
    }
    ov_value array = *given;  // the same node: setters change the caller's ARRAY
    const uint64_t count = ov_array_count(&array);
    uint64_t index = 0;
    switch (id) {
        case OV_BUILTIN_ID_AADD:
            // Two separate copies are made of the argument, one for the ARRAY to keep and one for
            // the result, so that releasing one leaves the other valid.
            if (!ov_array_append(&array, ov_value_copy(c.arguments[1]))) {
                return container_refused(c, "ARRAY");
            }
            return c.done(ov_value_copy(c.arguments[1]));
        case OV_BUILTIN_ID_ASET:
            if (!array_index(c, count, &index)) {
                return;
            }
            if (!ov_array_set(&array, index, ov_value_copy(c.arguments[2]))) {
                return container_refused(c, "ARRAY");
            }
            return c.done(ov_value_copy(c.arguments[2]));
        case OV_BUILTIN_ID_AINS:
            // One position past the end is allowed here: with three elements, index 4 becomes
            // position 3 and inserts after the last one. An empty ARRAY accepts index 1.
            if (!array_index(c, count + 1, &index)) {
                return;
            }
            if (!ov_array_insert(&array, index, ov_value_copy(c.arguments[2]))) {
                return container_refused(c, "ARRAY");
            }
            return c.done(ov_value_copy(c.arguments[2]));
        // ADEL. The removed element is passed to done() without another copy, because the
        // reference the ARRAY held moves to the result.
        default: {
            if (!array_index(c, count, &index)) {
                return;
            }
            ov_value removed = ov_vm_null();
            if (!ov_array_remove(&array, index, &removed)) {
                return container_refused(c, "ARRAY");
            }
            return c.done(removed);
        }
    }
}

// HASKEY, KEYS and VALUES only read the MAP. MAPSET and MAPREMOVE change the caller's own, since
// `map` is a plain copy of the value and not a new container.
void ov_vm_builtin_map(const call &c) {
    const uint32_t id = c.id;
    const ov_value *given = c.container(OV_VALUE_MAP, kMapExpectation);
    if (given == nullptr) {
        return;
    }
    ov_value map = *given;
    switch (id) {
        case OV_BUILTIN_ID_MAPSET:
            if (!ov_map_set(&map, ov_value_copy(c.arguments[1]), ov_value_copy(c.arguments[2]))) {
                return container_refused(c, "MAP");
            }
            return c.done(ov_value_copy(c.arguments[2]));
        case OV_BUILTIN_ID_HASKEY:
            return c.done(ov_value_logical(ov_map_has(&map, &c.arguments[1]) ? 1 : 0));
        case OV_BUILTIN_ID_MAPREMOVE: {
            ov_value removed = ov_vm_null();
            // Presence is tested first so that an absent key is not taken for a refused removal.
            // In that case `removed` keeps its initial NULL, which becomes the result.
            if (ov_map_has(&map, &c.arguments[1]) &&
                !ov_map_remove(&map, &c.arguments[1], &removed)) {
                return container_refused(c, "MAP");
            }
            return c.done(removed);
        }
        // KEYS and VALUES share this walk over the entries, so for an unchanged MAP item n of one
        // result belongs to item n of the other. An empty MAP gives an empty ARRAY.
        default: {
            ov_value result = ov_value_array();
            const uint64_t count = ov_map_count(&map);
            // The whole room at once: growing to it item by item would ask for more.
            if (count > 0 && !ov_array_reserve(&result, count)) {
                ov_value_release(&result);
                return container_refused(c, "ARRAY");
            }
            for (uint64_t i = 0; i < count; ++i) {
                const ov_map_entry *entry = ov_map_entry_item(&map, i);
                const ov_value &item = id == OV_BUILTIN_ID_KEYS ? entry->key : entry->value;
                if (!ov_array_append(&result, ov_value_copy(item))) {
                    // The half-built result belongs to this function until done() takes it, so
                    // each failure path has to release it.
                    ov_value_release(&result);
                    return container_refused(c, "ARRAY");
                }
            }
            return c.done(result);
        }
    }
}

namespace {

// METHODS: the class (looked up in the module being executed) and then each base class in turn
// contribute their method names in declaration order, each name once.
ov_value method_names(ov_vm_engine_session *session, const char *class_name) {
    ov_value names = ov_value_array();
    // The module of the active frame comes first, and the session's own module serves when no
    // frame is active.
    const ov_bytecode_module *module =
        session->active != nullptr ? session->active->module : session->module;
    const size_t class_count = ov_bytecode_module_class_count(module);
    const ov_ir_class *klass = ov_bytecode_find_class(module, class_name);
    // A base chain of the image may loop; a walk longer than the class count is going round.
    for (size_t level = 0; klass != nullptr && level <= class_count; ++level) {
        for (size_t m = 0; m < klass->method_count; ++m) {
            const char *name = klass->methods[m].name;
            // The comparison ignores ASCII case, so an override spelled differently from its base
            // method appears once, in the spelling of the most derived class.
            if (name != nullptr && !string_array_contains(&names, name) &&
                !ov_array_append(&names, ov_value_string(name))) {
                break;
            }
        }
        if (klass->base_name == nullptr || klass->base_name[0] == '\0') {
            break;
        }
        klass = ov_bytecode_find_class(module, klass->base_name);
    }
    return names;
}

}  // namespace

// Works in two stages: the rows that need only the object are answered in the first switch, and
// the rest share the check of the member name before the second.
void ov_vm_builtin_object(const call &c) {
    const uint32_t id = c.id;
    const ov_value *given = c.container(OV_VALUE_OBJECT, kObjectExpectation);
    if (given == nullptr) {
        return;
    }
    ov_value object = *given;
    const ov_object_node *node = ov_value_as_object(&object);
    switch (id) {
        case OV_BUILTIN_ID_CLASSNAME:
            return c.done(ov_value_string(ov_object_class_name(&object)));
        case OV_BUILTIN_ID_PROPERTIES: {
            ov_value names = ov_value_array();
            if (node != nullptr && node->property_count > 0 &&
                !ov_array_reserve(&names, node->property_count)) {
                ov_value_release(&names);
                return container_refused(c, "ARRAY");
            }
            // An object value without a node, or one without properties, yields an empty ARRAY and
            // no error.
            for (uint64_t i = 0; node != nullptr && i < node->property_count; ++i) {
                const char *name = ov_object_property_name(node, &node->properties[i]);
                if (!ov_array_append(&names, ov_value_string(name))) {
                    ov_value_release(&names);
                    return container_refused(c, "ARRAY");
                }
            }
            return c.done(names);
        }
        case OV_BUILTIN_ID_METHODS:
            return c.done(method_names(c.session, ov_object_class_name(&object)));
        default:
            break;
    }
    // The pointer is used without a null test, so a row that gets this far must demand at least
    // two arguments in its bounds.
    const ov_value *member = c.argument(1);
    if (member->kind != OV_VALUE_STRING) {
        return c.type_error("a STRING member name", member);
    }
    const char *name = ov_value_string_data(member);
    switch (id) {
        case OV_BUILTIN_ID_HASPROPERTY:
            return c.done(
                ov_value_logical(ov_object_find_property_const(&object, name) != nullptr ? 1 : 0));
        case OV_BUILTIN_ID_HASMETHOD:
            return c.done(ov_value_logical(object_has_method(c.session, &object, name) ? 1 : 0));
        case OV_BUILTIN_ID_GETPROPERTY: {
            const ov_object_property *property = ov_object_find_property_const(&object, name);
            // A missing property is an error here, while HASPROPERTY answers the same lookup with
            // false.
            if (property == nullptr) {
                return c.failf("OVR3014", "class '%s' has no property named '%s'",
                               ov_object_class_name(&object), name);
            }
            return c.done(ov_value_copy(property->value));
        }
        default:
            // SETPROPERTY. The assignment reports failure only through the outcome, so `threw` is
            // checked before done(); otherwise a normal result would be set on top of the error.
            ov_object_property_assign(c.outcome, c.session, &object, name, &c.arguments[2],
                                      c.location);
            if (c.outcome->threw == 0) {
                c.done(ov_value_copy(c.arguments[2]));
            }
            return;
    }
}

namespace {

// A linear scan that passes over elements that are not STRINGs and returns false for an empty
// ARRAY. method_names() runs it for each candidate name, so its cost grows with the square of the
// number of names.
bool string_array_contains(const ov_value *array, const char *name) {
    const uint64_t count = ov_array_count(array);
    for (uint64_t i = 0; i < count; ++i) {
        const ov_value *element = ov_array_item(array, i);
        if (element != nullptr && element->kind == OV_VALUE_STRING &&
            ov_ascii_iequal(ov_value_string_data(element), name)) {
            return true;
        }
    }
    return false;
}

}  // namespace

void ov_vm_builtin_eval(const call &c) {
    // The first argument is read directly, so the row must require at least one. The error always
    // says EVAL, however the call was spelled.
    if (c.arguments[0].kind != OV_VALUE_CODEBLOCK) {
        builtin_type_error(c.outcome, c.session, c.location, "EVAL",
                           "a CODEBLOCK followed by optional arguments", c.argument(0));
        return;
    }
    // The block receives what follows it: with a count of 3 it gets two arguments starting at the
    // second, with a count of 1 it gets none. A count of 0 would wrap around in the subtraction.
    // The outcome is passed on, so the block's result or error becomes that of EVAL.
    invoke_codeblock(c.outcome, c.session, &c.arguments[0], c.arguments + 1, c.count - 1,
                     c.location);
}
