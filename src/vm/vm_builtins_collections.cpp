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

struct call {
    ov_vm_outcome *outcome;
    ov_vm_engine_session *session;
    const char *name;
    const ov_value *arguments;
    uint64_t count;
    const ov_source_location *location;

    const ov_value *argument(uint64_t index) const {
        return index < count ? &arguments[index] : nullptr;
    }
    template <typename... Args>
    void failf(const char *code, const char *format, Args... values) const {
        outcome->threw = 1;
        outcome->value = make_runtime_error(session, code, location, format, values...);
    }
    void type_error(const char *expectation, const ov_value *offending) const {
        builtin_type_error(outcome, session, location, name, expectation, offending);
    }
    void done(ov_value value) const { ov_outcome_return(outcome, value); }
    // The first argument when the call has `expected` arguments and the first is of `kind`;
    // else the type error with `expectation` and NULL.
    const ov_value *container(uint64_t expected, ov_value_kind kind,
                              const char *expectation) const {
        const ov_value *first = argument(0);
        if (count != expected || first == nullptr || first->kind != kind) {
            type_error(expectation, first);
            return nullptr;
        }
        return first;
    }
};

constexpr const char *kArrayExpectation = "an ARRAY and the required arguments";
constexpr const char *kMapExpectation = "a MAP and the required arguments";
constexpr const char *kObjectExpectation = "an OBJECT and the required arguments";

// The one-based index argument of ASET, AINS and ADEL, at most `highest`. False with the error.
bool array_index(const call &c, uint64_t highest, uint64_t *index_out) {
    int64_t index = 0;
    if (!get_integer_argument(c.argument(1), &index) || index < 1) {
        c.type_error("a positive one-based INTEGER index", c.argument(1));
        return false;
    }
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
    c.failf("OVR3013", "%s() could not change the %s", c.name, kind);
}

void builtin_array(const call &c, uint32_t id) {
    const uint64_t expected = id == OV_BUILTIN_ID_AADD || id == OV_BUILTIN_ID_ADEL ? 2 : 3;
    const ov_value *given = c.container(expected, OV_VALUE_ARRAY, kArrayExpectation);
    if (given == nullptr) {
        return;
    }
    ov_value array = *given;  // the same node: setters change the caller's ARRAY
    const uint64_t count = ov_array_count(&array);
    uint64_t index = 0;
    switch (id) {
        case OV_BUILTIN_ID_AADD:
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
            if (!array_index(c, count + 1, &index)) {
                return;
            }
            if (!ov_array_insert(&array, index, ov_value_copy(c.arguments[2]))) {
                return container_refused(c, "ARRAY");
            }
            return c.done(ov_value_copy(c.arguments[2]));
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

void builtin_map(const call &c, uint32_t id) {
    const uint64_t expected = id == OV_BUILTIN_ID_MAPSET                                 ? 3
                              : (id == OV_BUILTIN_ID_KEYS || id == OV_BUILTIN_ID_VALUES) ? 1
                                                                                         : 2;
    const ov_value *given = c.container(expected, OV_VALUE_MAP, kMapExpectation);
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
            if (ov_map_has(&map, &c.arguments[1]) &&
                !ov_map_remove(&map, &c.arguments[1], &removed)) {
                return container_refused(c, "MAP");
            }
            return c.done(removed);
        }
        default: {
            ov_value result = ov_value_array();
            const uint64_t count = ov_map_count(&map);
            for (uint64_t i = 0; i < count; ++i) {
                const ov_map_entry *entry = ov_map_entry_item(&map, i);
                const ov_value &item = id == OV_BUILTIN_ID_KEYS ? entry->key : entry->value;
                if (!ov_array_append(&result, ov_value_copy(item))) {
                    ov_value_release(&result);
                    return container_refused(c, "ARRAY");
                }
            }
            return c.done(result);
        }
    }
}

// METHODS: the class (looked up in the module being executed) and then each base class in turn
// contribute their method names in declaration order, each name once.
ov_value method_names(ov_vm_engine_session *session, const char *class_name) {
    ov_value names = ov_value_array();
    const ov_bytecode_module *module =
        session->active != nullptr ? session->active->module : session->module;
    const size_t class_count = ov_bytecode_module_class_count(module);
    const ov_ir_class *klass = ov_bytecode_find_class(module, class_name);
    // A base chain of the image may loop; a walk longer than the class count is going round.
    for (size_t level = 0; klass != nullptr && level <= class_count; ++level) {
        for (size_t m = 0; m < klass->method_count; ++m) {
            const char *name = klass->methods[m].name;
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

void builtin_object(const call &c, uint32_t id) {
    const uint64_t expected = id == OV_BUILTIN_ID_SETPROPERTY ? 3
                              : (id == OV_BUILTIN_ID_CLASSNAME || id == OV_BUILTIN_ID_PROPERTIES ||
                                 id == OV_BUILTIN_ID_METHODS)
                                  ? 1
                                  : 2;
    const ov_value *given = c.container(expected, OV_VALUE_OBJECT, kObjectExpectation);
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
            if (property == nullptr) {
                return c.failf("OVR3014", "class '%s' has no property named '%s'",
                               ov_object_class_name(&object), name);
            }
            return c.done(ov_value_copy(property->value));
        }
        default:
            ov_object_property_assign(c.outcome, c.session, &object, name, &c.arguments[2],
                                      c.location);
            if (c.outcome->threw == 0) {
                c.done(ov_value_copy(c.arguments[2]));
            }
            return;
    }
}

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

bool ov_call_collection_builtin(ov_vm_outcome *outcome, ov_vm_engine_session *session, uint32_t id,
                                const char *name, const ov_value *arguments, uint64_t count,
                                const ov_source_location *location) {
    const call c{outcome, session, name, arguments, count, location};
    switch (id) {
        case OV_BUILTIN_ID_EVAL:
            if (count < 1 || arguments[0].kind != OV_VALUE_CODEBLOCK) {
                builtin_type_error(outcome, session, location, "EVAL",
                                   "a CODEBLOCK followed by optional arguments", c.argument(0));
                return true;
            }
            invoke_codeblock(outcome, session, &arguments[0], arguments + 1, count - 1, location);
            return true;
        case OV_BUILTIN_ID_AADD:
        case OV_BUILTIN_ID_ASET:
        case OV_BUILTIN_ID_AINS:
        case OV_BUILTIN_ID_ADEL:
            builtin_array(c, id);
            return true;
        case OV_BUILTIN_ID_MAPSET:
        case OV_BUILTIN_ID_HASKEY:
        case OV_BUILTIN_ID_MAPREMOVE:
        case OV_BUILTIN_ID_KEYS:
        case OV_BUILTIN_ID_VALUES:
            builtin_map(c, id);
            return true;
        case OV_BUILTIN_ID_CLASSNAME:
        case OV_BUILTIN_ID_PROPERTIES:
        case OV_BUILTIN_ID_METHODS:
        case OV_BUILTIN_ID_HASPROPERTY:
        case OV_BUILTIN_ID_HASMETHOD:
        case OV_BUILTIN_ID_GETPROPERTY:
        case OV_BUILTIN_ID_SETPROPERTY:
            builtin_object(c, id);
            return true;
        default:
            return false;
    }
}
