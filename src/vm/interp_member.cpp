// Indexing, member reads and writes, code-block calls and method calls.
//
// Native values answer their own members and methods through the module that owns them (the
// installed modules are asked in the order of their list); OBJECT values answer through their class in
// the bytecode module; MAP values through the module that recognises them by their contents
// (form controls), else through their keys, matched exactly (a member name is a STRING key,
// case-sensitive). Modules only ever own NATIVE_RESOURCE values, so other kinds skip them.
//
// Every error is an ERROR value with the instruction's location and the call stack; a module's
// own code and message are kept when it gave them.
#include <cstdlib>
#include <cstring>

#include "runtime/platform/platform.h"
#include "vm/builtin_dispatch.h"
#include "vm/bytecode_prepared.h"
#include "vm/interp_cache.h"
#include "vm/interp_object.h"
#include "vm/module_table.h"

namespace {

// Stores the formatted ERROR as the outcome and marks it thrown, but does not leave the caller, so
// callers return or fall off the end after it. The old outcome value is overwritten without a
// release: call it only while the outcome holds nothing that must be released, such as the NULL
// that the entry points store first.
template <typename... Args>
void fail(ov_vm_outcome *outcome, ov_vm_engine_session *session, const char *code,
          const ov_source_location *location, const char *format, Args... values) {
    outcome->threw = 1;
    outcome->value = make_runtime_error(session, code, location, format, values...);
}

// The property's declared type kind: empty is ANY, a name that is no type word is OBJECT.
uint32_t property_type_kind(const ov_value *object, const ov_object_property *property) {
    return normalized_declared_type(
        ov_object_property_type_name(ov_value_as_object(object), property));
}

// Text for error messages only; the type check itself uses property_type_kind. A missing or empty
// type name reads as ANY here, in step with how the kind is derived, so a message never shows a
// blank type.
const char *property_type_text(const ov_value *object, const ov_object_property *property) {
    const char *type_name = ov_object_property_type_name(ov_value_as_object(object), property);
    return type_name != nullptr && type_name[0] != '\0' ? type_name : "ANY";
}

// Asks the module that owns a native value for a member. The result says whether a module took the
// request, not whether it succeeded: a failed read also returns true, with the error already in
// the outcome. On false the outcome is untouched and the caller must report its own error.
bool member_of_module_value(ov_vm_outcome *outcome, ov_vm_engine_session *session,
                            const ov_value *value, const char *name,
                            const ov_source_location *location) {
    const ov_vm_module *module = ov_vm_module_for_value(value);
    if (module == nullptr || module->get_member == nullptr) {
        return false;
    }
    const ov_vm_module_call call{ov_session_execution_context(session), nullptr, session,
                                 location};
    ov_vm_module_failure failure;
    ov_vm_module_failure_init(&failure);
    ov_value result = ov_vm_null();
    // The refusal test runs only after the hook reports success, and can still turn that success
    // into a failure. Then the result the hook left must be released, because it never reaches the
    // outcome. It starts as NULL, so the release also holds for a hook that wrote nothing.
    if (module->get_member(&call, value, name, &result, &failure) &&
        !ov_vm_module_call_refused(module, name, &result, &failure)) {
        ov_outcome_return(outcome, result);
    } else {
        ov_value_release(&result);
        // The failure record is read here to form the error, so it may be freed only afterwards;
        // the free below serves the success path too.
        ov_vm_module_failed(outcome, session, location, module, module->member_message, &failure);
    }
    ov_vm_module_failure_free(&failure);
    return true;
}

// Same contract as member_of_module_value: true means the outcome is settled, by a result or by an
// error, and false means that no module takes method calls on this value and the outcome is as it
// was.
bool method_of_module_value(ov_vm_outcome *outcome, ov_vm_engine_session *session,
                            const ov_value *receiver, const char *name, const ov_value *arguments,
                            uint64_t count, const ov_source_location *location) {
    const ov_vm_module *module = ov_vm_module_for_value(receiver);
    if (module == nullptr || module->invoke_method == nullptr) {
        return false;
    }
    const ov_vm_module_call call{ov_session_execution_context(session), nullptr, session,
                                 location};
    ov_vm_module_failure failure;
    ov_vm_module_failure_init(&failure);
    ov_value result = ov_vm_null();
    // The module gets its own reference on the receiver for the length of the call.
    ov_value held = ov_value_copy(*receiver);
    if (module->invoke_method(&call, &held, name, arguments, count, &result, &failure) &&
        !ov_vm_module_call_refused(module, name, &result, &failure)) {
        ov_outcome_return(outcome, result);
    } else {
        ov_value_release(&result);
        ov_vm_module_failed(outcome, session, location, module, module->method_message, &failure);
    }
    // Dropped only after the outcome is settled, on success and failure alike, so the receiver
    // outlives both the hook and the forming of its error.
    ov_value_release(&held);
    ov_vm_module_failure_free(&failure);
    return true;
}

// Whether a MAP store failed: refused, or made with memory the room is short of
// (runtime/runtime.h), which fails it here rather than at the next value made. Its error is
// made before the refusal is taken.
bool map_store_failed(bool stored) {
    // The store is the argument, so it has already been tried when the body runs. The refusal flag
    // is asked only when the store reports success; this call leaves the flag set, and the callers
    // take it once their error is made.
    return !stored || ov_runtime_memory_refused();
}

// The answer of a module's map hook, FAILED when it was done while refused memory.
ov_vm_map_answer settle_map_answer(const ov_vm_module *module, const char *name,
                                   ov_vm_map_answer answer, ov_value *result,
                                   ov_vm_module_failure *failure) {
    // Only a DONE answer is tested for refused memory. NOT_MINE must pass through unchanged, or a
    // MAP that the module does not recognise would raise an error instead of being answered from
    // its keys.
    return answer == OV_VM_MAP_DONE && ov_vm_module_call_refused(module, name, result, failure)
               ? OV_VM_MAP_FAILED
               : answer;
}

// A member or method of a MAP that a module recognises by its contents. False when no module
// takes it: the MAP's own keys answer then.
bool map_module_member(ov_vm_outcome *outcome, ov_vm_engine_session *session, const ov_value *map,
                       const char *name, const ov_source_location *location) {
    // One module at most fills this slot of the current table, so there is no list to walk.
    // Without it, each MAP is answered from its own keys.
    const ov_vm_module *module = ov_vm_module_table_current()->map_member;
    if (module == nullptr) {
        return false;
    }
    ov_vm_module_failure failure;
    ov_vm_module_failure_init(&failure);
    ov_value result = ov_vm_null();
    const ov_vm_map_answer answer = settle_map_answer(
        module, name, module->map_member(map, name, &result, &failure), &result, &failure);
    // Three ways out: DONE hands the result over and returns true, FAILED releases it, raises the
    // module's error and returns true, NOT_MINE releases it, leaves the outcome alone and returns
    // false so that the caller goes on to the keys.
    if (answer == OV_VM_MAP_DONE) {
        ov_outcome_return(outcome, result);
    } else {
        ov_value_release(&result);
        if (answer == OV_VM_MAP_FAILED) {
            ov_vm_module_failed(outcome, session, location, module, module->member_message,
                                &failure);
        }
    }
    ov_vm_module_failure_free(&failure);
    return answer != OV_VM_MAP_NOT_MINE;
}

// The method counterpart of map_module_member, with the same three answers. It differs in that the
// hook works on a counted copy of the MAP, since a method may run code that drops the caller's
// reference.
bool map_module_method(ov_vm_outcome *outcome, ov_vm_engine_session *session, const ov_value *map,
                       const char *name, const ov_value *arguments, uint64_t count,
                       const ov_source_location *location) {
    const ov_vm_module *module = ov_vm_module_table_current()->map_method;
    if (module == nullptr) {
        return false;
    }
    ov_vm_module_failure failure;
    ov_vm_module_failure_init(&failure);
    ov_value result = ov_vm_null();
    ov_value held = ov_value_copy(*map);
    const ov_vm_map_answer answer = settle_map_answer(
        module, name, module->map_method(&held, name, arguments, count, &result, &failure),
        &result, &failure);
    // The hook is done with the MAP once the answer is settled; the result is a value of its own
    // and does not depend on this reference.
    ov_value_release(&held);
    if (answer == OV_VM_MAP_DONE) {
        ov_outcome_return(outcome, result);
    } else {
        ov_value_release(&result);
        if (answer == OV_VM_MAP_FAILED) {
            ov_vm_module_failed(outcome, session, location, module, module->method_message,
                                &failure);
        }
    }
    ov_vm_module_failure_free(&failure);
    return answer != OV_VM_MAP_NOT_MINE;
}

// The layout property a site remembers for the object's class, with its declared type kind;
// NULL on a miss (another class, no metadata, or a position the object has not defined yet).
ov_object_property *site_property(ov_vm_site_cache *site, const ov_value *object,
                                  uint32_t *declared_type_out) {
    // The cast relies on the caller having checked that the value is an OBJECT. Without metadata
    // there is nothing to match a site's ways against, so such objects are searched by name each
    // time.
    auto *node = reinterpret_cast<ov_object_node *>(object->as.node);
    if (node == nullptr || node->metadata == nullptr) {
        return nullptr;
    }
    const ov_vm_site_way *way = ov_site_way_of(site, node->metadata);
    // The class matching is not enough, because an object may have fewer layout properties defined
    // so far than the one that filled the way. With a remembered index of 2 and a layout_count of
    // 2, only positions 0 and 1 exist, so this is a miss and the search by name decides.
    if (way == nullptr || way->member.index >= node->layout_count) {
        return nullptr;
    }
    *declared_type_out = way->member.declared_type;
    // Points into the object's own property array, so that member_set_value can write through it.
    // The declared type was stored just above and is written on a hit only; callers must not use
    // it after a NULL.
    return &node->properties[way->member.index];
}

// After a search by name found `property`: remembers its position when it is a layout property
// (the only ones at the same position in every object of the class).
void remember_property(ov_vm_engine_session *session, ov_vm_site_cache *site,
                       const ov_value *object, const ov_object_property *property) {
    // The position comes from pointer subtraction, so `property` must point into this same
    // object's array. With a layout_count of 3, a property at position 3 or later is not part of
    // the class layout and is not remembered: another object of the class may hold something else
    // there.
    const ov_object_node *node = ov_value_as_object(object);
    const auto index = static_cast<uint64_t>(property - node->properties);
    if (node->metadata == nullptr || index >= node->layout_count) {
        return;
    }
    // Claiming may give no way. Nothing is lost then: the access has already been answered by the
    // search, and the next one at this site searches again.
    ov_vm_site_way *way = ov_site_way_claim(session, site, node->metadata);
    if (way != nullptr) {
        way->member.index = static_cast<uint32_t>(index);
        way->member.declared_type = property_type_kind(object, property);
    }
}

// Replaces the property's value by a copy of `value` after the declared-type check.
void assign_property(ov_vm_outcome *outcome, ov_vm_engine_session *session, const ov_value *object,
                     ov_object_property *property, uint32_t declared_type, const char *name,
                     const ov_value *value, const ov_source_location *location) {
    // A refused value leaves the property as it was. On success the outcome is not written at all,
    // so the caller must have set it to a NULL that did not throw beforehand.
    if (!ov_vm_assignable(declared_type, *value)) {
        fail(outcome, session, "OVR3004", location, "cannot assign %s to property '%s' of type %s",
             ov_value_kind_name(value->kind), name, property_type_text(object, property));
        return;
    }
    // The order matters when `value` is the property's own value or is kept alive only by it. The
    // copy takes its reference while the old one is still held, and the release comes last, when
    // the property already holds its new value.
    ov_value old = property->value;
    property->value = ov_value_copy(*value);
    ov_value_release(&old);
}

// Both site hits and searched calls end here, so the choice between an asynchronous and a plain
// call is made in one place. The NULL passed to invoke_vm_function is the code block, which only
// invoke_codeblock supplies.
void run_method(ov_vm_outcome *outcome, ov_vm_engine_session *session, ov_vm_module_state *state,
                const ov_ir_function *method, const ov_value *object, const ov_value *arguments,
                uint64_t count, const ov_source_location *location) {
    if ((method->flags & OV_IR_FUNCTION_ASYNC) != 0) {
        ov_start_async_call(outcome, session, method, object, arguments, count, location);
        return;
    }
    invoke_vm_function(outcome, session, state, method, object, arguments, count, nullptr,
                       location);
}

// What a call.method site of the active module state remembers for the dispatch loop to enter
// (ov_vm_site_way::call.entered): the decoded `method` when it belongs to that state, is a
// loop method and takes `count` arguments; NULL otherwise.
const ov_vm_decoded_function *loop_entered_method(const ov_vm_engine_session *session,
                                                  const ov_vm_module_state *state,
                                                  const ov_ir_function *method, uint64_t count) {
    // The id is checked against the table size before it is used as an index: with a
    // function_count of 7, ids 0 to 6 are valid and 7 gives NULL. A call with 1 argument to a
    // method of 2 parameters gives NULL as well.
    if (state != session->active || state->decoded == nullptr ||
        method->id >= state->decoded->function_count || count != method->parameter_count) {
        return nullptr;
    }
    const ov_vm_decoded_function *callee = &state->decoded->functions[method->id];
    // An id in range does not prove that the decoded entry belongs to this method, so the entry
    // must point back to the same function before it is handed out.
    return callee->function == method && callee->loop_method != 0 ? callee : nullptr;
}

// Finds the method by class name in the module state that owns the object, fills the call site if
// it can, and runs the method. Filling the site is optional: the call goes ahead in the same way
// when there is no site or no way is claimed.
void object_method(ov_vm_outcome *outcome, ov_vm_engine_session *session, const ov_value *object,
                   const char *name, const ov_value *arguments, uint64_t count,
                   const ov_source_location *location, ov_vm_site_cache *site) {
    // Site hits were answered by invoke_method; this is a miss (or a call without a site).
    const ov_object_node *node = ov_value_as_object(object);
    // Ways are found again by the object's metadata, so an object without a node or without
    // metadata could never hit and is not cached.
    const bool cacheable = site != nullptr && node != nullptr && node->metadata != nullptr;
    const char *class_name = ov_object_class_name(object);
    // The owning state comes first because the search needs that state's module. An object whose
    // module is not linked fails with OVR3024, apart from the OVR3014 for a class that lacks the
    // method.
    ov_vm_module_state *state = module_state_for_object(session, object);
    if (state == nullptr) {
        fail(outcome, session, "OVR3024", location,
             "owning bytecode module for object class '%s' is not linked", class_name);
        return;
    }
    const ov_ir_function *method =
        ov_bytecode_find_method(state->module, class_name, name, nullptr);
    if (method == nullptr) {
        fail(outcome, session, "OVR3014", location, "class '%s' has no method named '%s'",
             class_name, name);
        return;
    }
    // An object without a module id is run in whatever state is active, which is a property of
    // the moment, not of the object, once a session holds several states.
    if (cacheable &&
        (ov_object_node_origin(node) != nullptr || session->state_count == 1)) {
        ov_vm_site_way *way = ov_site_way_claim(session, site, node->metadata);
        if (way != nullptr) {
            // Both halves of the module id are kept beside the state, because a way is looked up
            // by metadata alone. invoke_method compares them with the receiver's id before it uses
            // the remembered state and method.
            way->call.id_high = ov_object_module_id_high(node);
            way->call.id_low = ov_object_module_id_low(node);
            way->call.state = state;
            way->call.method = method;
            way->call.entered = loop_entered_method(session, state, method, count);
            // Derived from the `entered` value set on the line above, so the two must be set in
            // this order. That value is NULL when the loop cannot enter the method itself.
            way->call.frameless = ov_site_frameless_run(way->call.entered);
        }
    }
    // The site is filled before the method runs, so a recursive call through the same site can
    // already hit. Nothing here touches the way after the call.
    run_method(outcome, session, state, method, object, arguments, count, location);
}

// A module that recognises the MAP goes first, so its methods win over a key of the same name.
// Only when it declines is the key looked up and its value called.
void map_method(ov_vm_outcome *outcome, ov_vm_engine_session *session, const ov_value *map,
                const char *name, const ov_value *arguments, uint64_t count,
                const ov_source_location *location) {
    if (map_module_method(outcome, session, map, name, arguments, count, location)) {
        return;
    }
    // A missing key is an error here, while reading the same missing member gives NULL. Whether
    // the value found is a code block is left to invoke_codeblock, which raises OVR3015 if it is
    // not.
    const ov_value *member = ov_map_item_text(map, name);
    if (member == nullptr) {
        fail(outcome, session, "OVR3014", location, "MAP has no callable member named '%s'", name);
        return;
    }
    // The member is called while the MAP may change under it: hold it for the call.
    ov_value callee = ov_value_copy(*member);
    invoke_codeblock(outcome, session, &callee, arguments, count, location);
    ov_value_release(&callee);
}

}  // namespace

// Never gives NULL for an object without a node but a placeholder, so the result can go straight
// into a %s. object_method also uses it as the class to search.
const char *ov_object_class_name(const ov_value *object) {
    const ov_object_node *node = ov_value_as_object(object);
    return node != nullptr ? ov_object_node_class_name(node) : "<object>";
}

// Assigns by name without a call site, under the same type check as member_set_value. It does not
// add properties: a name the object lacks is an error.
void ov_object_property_assign(ov_vm_outcome *outcome, ov_vm_engine_session *session,
                               ov_value *object, const char *name, const ov_value *value,
                               const ov_source_location *location) {
    // Set first because assign_property writes the outcome only when it refuses the value; this
    // NULL is what a successful assignment reports.
    ov_outcome_return(outcome, ov_vm_null());
    ov_object_property *property = ov_object_find_property(object, name);
    if (property == nullptr) {
        fail(outcome, session, "OVR3014", location,
             "class '%s' has no writable property named '%s'", ov_object_class_name(object), name);
        return;
    }
    assign_property(outcome, session, object, property, property_type_kind(object, property), name,
                    value, location);
}

// Gives a counted copy of the element, so the result stays valid when the container is changed or
// released later, unlike the lent value of ov_vm_index_lend.
void index_get_value(ov_vm_outcome *outcome, ov_vm_engine_session *session,
                     const ov_value *container, const ov_value *index,
                     const ov_source_location *location) {
    outcome->threw = 0;
    outcome->value = ov_vm_null();
    if (container->kind == OV_VALUE_ARRAY) {
        // Must come before the subtraction below: an index of 0 would wrap to the largest unsigned
        // position instead of being reported as not one-based.
        if (index->kind != OV_VALUE_INTEGER || index->as.integer < 1) {
            fail(outcome, session, "OVR3013", location,
                 "ARRAY index must be a one-based INTEGER, received %s",
                 ov_value_kind_name(index->kind));
            return;
        }
        const uint64_t count = ov_array_count(container);
        // In an ARRAY of 3, index 3 reads position 2, while index 4 asks for position 3, finds no
        // element and fails with the range 1..3. For an empty ARRAY the range in the message reads
        // 1..0.
        const ov_value *element =
            ov_array_item(container, static_cast<uint64_t>(index->as.integer) - 1);
        if (element == nullptr) {
            fail(outcome, session, "OVR3013", location,
                 "ARRAY index %lld is outside the valid range 1..%zu",
                 static_cast<long long>(index->as.integer), static_cast<size_t>(count));
            return;
        }
        outcome->value = ov_value_copy(*element);
        return;
    }
    if (container->kind == OV_VALUE_MAP) {
        // A key the MAP lacks is no error: the outcome keeps the NULL set at the top, so the
        // program cannot tell it here from a key that holds NULL.
        const ov_value *found = ov_map_item(container, index);
        if (found != nullptr) {
            outcome->value = ov_value_copy(*found);
        }
        return;
    }
    fail(outcome, session, "OVR3013", location, "indexing requires ARRAY or MAP, received %s",
         ov_value_kind_name(container->kind));
}

// Stores a copy of the value under a MAP key or at an existing ARRAY position. On success the
// outcome stays the NULL set at the top.
void index_set_value(ov_vm_outcome *outcome, ov_vm_engine_session *session,
                     const ov_value *container, const ov_value *index, const ov_value *value,
                     const ov_source_location *location) {
    outcome->threw = 0;
    outcome->value = ov_vm_null();
    ov_value target = *container;  // the same node: the change is seen by every holder
    if (container->kind == OV_VALUE_MAP) {
        if (map_store_failed(ov_map_set(&target, ov_value_copy(*index), ov_value_copy(*value)))) {
            fail(outcome, session, "OVR3013", location, "MAP assignment failed");
            (void)ov_runtime_take_memory_refused();
        }
        return;
    }
    if (container->kind == OV_VALUE_ARRAY) {
        if (index->kind != OV_VALUE_INTEGER || index->as.integer < 1) {
            fail(outcome, session, "OVR3013", location,
                 "ARRAY assignment index must be a one-based INTEGER");
            return;
        }
        const uint64_t count = ov_array_count(container);
        const uint64_t position = static_cast<uint64_t>(index->as.integer) - 1;
        // Assignment never grows an ARRAY: with 3 elements, index 4 gives position 3, which is not
        // below the count, and fails. The position cannot have wrapped, as indexes below 1 were
        // refused above.
        if (position >= count) {
            fail(outcome, session, "OVR3013", location,
                 "ARRAY index %lld is outside the valid range 1..%zu",
                 static_cast<long long>(index->as.integer), static_cast<size_t>(count));
            return;
        }
        if (!ov_array_set(&target, position, ov_value_copy(*value))) {
            fail(outcome, session, "OVR3013", location, "ARRAY assignment failed");
        }
        return;
    }
    fail(outcome, session, "OVR3013", location,
         "indexed assignment requires ARRAY or MAP, received %s",
         ov_value_kind_name(container->kind));
}

namespace {

// The hot entries below answer a site hit themselves and leave everything else to these: the
// module and MAP paths need large stack frames that a hit should not pay for.

[[gnu::noinline]] void member_get_searched(ov_vm_outcome *outcome, ov_vm_engine_session *session,
                                           const ov_value *value, const char *name,
                                           const ov_source_location *location,
                                           ov_vm_site_cache *site) {
    // Relies on member_get_value having set the outcome to a NULL that did not throw. The paths
    // below write only a found value or an error, and a plain return means NULL.
    if (value == nullptr || name == nullptr) {
        fail(outcome, session, "OVR3014", location, "invalid member access");
        return;
    }
    switch (value->kind) {
        case OV_VALUE_OBJECT: {
            const ov_object_property *property = ov_object_find_property_const(value, name);
            if (property != nullptr) {
                outcome->value = ov_value_copy(property->value);
                // This is what lets the next read at this site, on an object of the same class, be
                // answered by site_property without a search. Only a search that found something
                // gets here.
                if (site != nullptr) {
                    remember_property(session, site, value, property);
                }
            } else if (object_has_method(session, value, name)) {
                // The name does exist, but as a method, which cannot be read as a value. It gets
                // its own message so that a call written without parentheses is not reported as an
                // unknown name.
                fail(outcome, session, "OVR3014", location,
                     "METHOD '%s' must be invoked with parentheses", name);
            } else {
                fail(outcome, session, "OVR3014", location,
                     "class '%s' has no property or method named '%s'", ov_object_class_name(value),
                     name);
            }
            return;
        }
        case OV_VALUE_MAP: {
            if (map_module_member(outcome, session, value, name, location)) {
                return;
            }
            // Reached only when no module claimed the MAP. As with indexing, a missing key leaves
            // the outcome NULL and raises nothing.
            const ov_value *found = ov_map_item_text(value, name);
            if (found != nullptr) {
                outcome->value = ov_value_copy(*found);
            }
            return;
        }
        // A native value whose module offers no members leaves the switch and gets the same error
        // as a kind that has none, such as INTEGER.
        case OV_VALUE_NATIVE_RESOURCE:
            if (member_of_module_value(outcome, session, value, name, location)) {
                return;
            }
            break;
        default:
            break;
    }
    fail(outcome, session, "OVR3014", location, "member access requires MAP or OBJECT, received %s",
         ov_value_kind_name(value->kind));
}

}  // namespace

void member_get_value(ov_vm_outcome *outcome, ov_vm_engine_session *session, const ov_value *value,
                      const char *name, const ov_source_location *location,
                      ov_vm_site_cache *site) {
    outcome->threw = 0;
    outcome->value = ov_vm_null();
    // A way is filled only after a search for this site's name succeeded, so a hit needs no
    // check of the name.
    uint32_t declared_type = 0;
    // The kind is checked before site_property, which reads the node as an object node without
    // checking. A miss is not an error: the search below then answers and may fill the site.
    if (site != nullptr && value != nullptr && value->kind == OV_VALUE_OBJECT) {
        if (const ov_object_property *property = site_property(site, value, &declared_type)) {
            outcome->value = ov_value_copy(property->value);
            return;
        }
    }
    member_get_searched(outcome, session, value, name, location, site);
}

namespace {

[[gnu::noinline]] void member_set_searched(ov_vm_outcome *outcome, ov_vm_engine_session *session,
                                           const ov_value *value, const char *name,
                                           const ov_value *new_value,
                                           const ov_source_location *location,
                                           ov_vm_site_cache *site) {
    if (value == nullptr || name == nullptr || new_value == nullptr) {
        fail(outcome, session, "OVR3014", location, "invalid member access");
        return;
    }
    // A plain copy of the handle that takes no reference, so it must not be released. It gives the
    // lookups a value they may modify, and it names the same node, so the change reaches the
    // caller's object or MAP.
    ov_value target = *value;
    if (value->kind == OV_VALUE_OBJECT) {
        ov_object_property *property = ov_object_find_property(&target, name);
        if (property == nullptr) {
            fail(outcome, session, "OVR3014", location,
                 "class '%s' has no writable property named '%s'", ov_object_class_name(value),
                 name);
            return;
        }
        if (site != nullptr) {
            // Done before the type check, so a refused assignment still leaves the position
            // remembered. That is correct, because the position and the declared type do not
            // depend on the value being assigned.
            remember_property(session, site, value, property);
        }
        assign_property(outcome, session, value, property, property_type_kind(value, property),
                        name, new_value, location);
        return;
    }
    if (value->kind == OV_VALUE_MAP) {
        ov_value key;
        // The key text is made first, and the store is skipped when that fails. Either failure, or
        // a store made while memory was refused, ends in the same error.
        if (map_store_failed(ov_value_string_in(nullptr, name, std::strlen(name), &key) &&
                             ov_map_set(&target, key, ov_value_copy(*new_value)))) {
            fail(outcome, session, "OVR3013", location, "MAP member assignment failed");
            (void)ov_runtime_take_memory_refused();
        }
        return;
    }
    fail(outcome, session, "OVR3014", location,
         "member assignment requires MAP or OBJECT, received %s", ov_value_kind_name(value->kind));
}

}  // namespace

void member_set_value(ov_vm_outcome *outcome, ov_vm_engine_session *session, const ov_value *value,
                      const char *name, const ov_value *new_value,
                      const ov_source_location *location, ov_vm_site_cache *site) {
    outcome->threw = 0;
    outcome->value = ov_vm_null();
    uint32_t declared_type = 0;
    // Everything a hit goes on to use is checked here: the new value is read by the type check,
    // and the name goes into the message if that check refuses it. A call with a missing part
    // falls through to the search, which reports it.
    if (site != nullptr && value != nullptr && new_value != nullptr && name != nullptr &&
        value->kind == OV_VALUE_OBJECT) {
        if (ov_object_property *property = site_property(site, value, &declared_type)) {
            // The kind remembered at the site stands in for working it out from the type name
            // again. The swap keeps the order of assign_property, copy first and release last.
            if (ov_vm_assignable(declared_type, *new_value)) {
                ov_value old = property->value;
                property->value = ov_value_copy(*new_value);
                ov_value_release(&old);
            } else {
                // Called for its error only: it repeats the check that has just failed, words the
                // message and leaves the property unchanged.
                assign_property(outcome, session, value, property, declared_type, name,
                                new_value, location);
            }
            return;
        }
    }
    member_set_searched(outcome, session, value, name, new_value, location, site);
}

// Runs a code block in the module state that owns it, which need not be the active one. map_method
// calls it for a MAP member with a copy it holds, because the MAP may change during the call.
void invoke_codeblock(ov_vm_outcome *outcome, ov_vm_engine_session *session, const ov_value *callee,
                      const ov_value *arguments, uint64_t count,
                      const ov_source_location *location) {
    outcome->threw = 0;
    outcome->value = ov_vm_null();
    const ov_codeblock_node *block = ov_value_as_codeblock(callee);
    // Covers both a value that is no code block and a block of another variant, whose function
    // index would mean nothing to the function table used below.
    if (block == nullptr || block->variant != OV_CODEBLOCK_VM) {
        fail(outcome, session, "OVR3015", location, "value is not a OVM code block");
        return;
    }
    ov_vm_module_state *state = module_state_for_object(session, callee);
    if (state == nullptr) {
        fail(outcome, session, "OVR3024", location,
             "owning bytecode module for code block is not linked");
        return;
    }
    // The index is checked against the module's function table: closures are functions of
    // closure kind, not routines (functions and procedures).
    const ov_ir_function *routine =
        block->function_index >= 0
            ? ov_ir_function_by_id(state->ir, static_cast<uint32_t>(block->function_index))
            : nullptr;
    // A negative index was already turned into NULL above, before the cast could make it a large
    // unsigned id. The kind test keeps a block from entering an ordinary function or procedure
    // through a valid id.
    if (routine == nullptr || routine->kind != OV_IR_CLOSURE) {
        fail(outcome, session, "OVR3015", location,
             "code block references invalid OVM function @%u",
             static_cast<unsigned>(block->function_index));
        return;
    }
    // The reverse of run_method: there is no receiver object, and the code block itself is passed
    // as the last value before the location.
    invoke_vm_function(outcome, session, state, routine, nullptr, arguments, count, callee,
                       location);
}

namespace {

[[gnu::noinline]] void method_searched(ov_vm_outcome *outcome, ov_vm_engine_session *session,
                                       const ov_value *receiver, const char *name,
                                       const ov_value *arguments, uint64_t count,
                                       const ov_source_location *location, ov_vm_site_cache *site) {
    if (receiver == nullptr) {
        fail(outcome, session, "OVR3014", location,
             "method call requires OBJECT or MAP receiver, received %s", "no value");
        return;
    }
    // The lookups and the messages below need a real string, so a missing name is replaced instead
    // of being reported separately.
    if (name == nullptr) {
        name = "";
    }
    switch (receiver->kind) {
        case OV_VALUE_OBJECT:
            object_method(outcome, session, receiver, name, arguments, count, location, site);
            return;
        case OV_VALUE_MAP:
            map_method(outcome, session, receiver, name, arguments, count, location);
            return;
        case OV_VALUE_NATIVE_RESOURCE:
            // A native value whose module has no method hook gets the common error below. If the
            // hook ran and failed, its error is already in the outcome and must not be
            // overwritten.
            if (method_of_module_value(outcome, session, receiver, name, arguments, count,
                                       location)) {
                return;
            }
            break;
        default:
            break;
    }
    fail(outcome, session, "OVR3014", location,
         "method call requires OBJECT or MAP receiver, received %s",
         ov_value_kind_name(receiver->kind));
}

}  // namespace

void invoke_method(ov_vm_outcome *outcome, ov_vm_engine_session *session, const ov_value *receiver,
                   const char *name, const ov_value *arguments, uint64_t count,
                   const ov_source_location *location, ov_vm_site_cache *site) {
    outcome->threw = 0;
    outcome->value = ov_vm_null();
    if (site != nullptr && receiver != nullptr && receiver->kind == OV_VALUE_OBJECT) {
        const auto *node = reinterpret_cast<const ov_object_node *>(receiver->as.node);
        const ov_vm_site_way *way = node != nullptr && node->metadata != nullptr
                                        ? ov_site_way_of(site, node->metadata)
                                        : nullptr;
        // Matching metadata finds the way, but the method runs in a remembered module state, so
        // the receiver must also come from the same module. If either half of the id differs, the
        // call is searched anew.
        if (way != nullptr && way->call.id_high == ov_object_module_id_high(node) &&
            way->call.id_low == ov_object_module_id_low(node)) {
            run_method(outcome, session, way->call.state, way->call.method, receiver, arguments,
                       count, location);
            return;
        }
    }
    // Reached on a miss, without a site, and for receivers that are not OBJECT values. The outcome
    // is already a NULL that did not throw, which the search paths count on.
    method_searched(outcome, session, receiver, name, arguments, count, location, site);
}
