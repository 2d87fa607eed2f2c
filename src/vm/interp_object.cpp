// Objects and closures: NEW with its property initialisers and Init, and make.closure.
//
// Construction order (observable by initialisers): the base classes' properties are defined
// and initialised first, then the class's own in declaration order, so an initialiser sees the
// properties of its bases and the earlier properties of its own class, and later properties do
// not exist yet. Init runs last, with the finished object as receiver; its result is discarded.
//
// What this order looks up by name (the base chain, each property's initializer and declared
// type, Init) is resolved once per class and module state into a plan (interp_cache.h); the
// objects of a planned class lend their property names from the class metadata's instance
// layout and hold their property records in their own allocation, sized by the plan. A class
// whose construction fails part-way (a duplicated name, a looping base chain) is never planned,
// so the general path below reports the failure at its moment and with its text.
//
// A closure holds the outer frame's own cells (retained), not copies: assignments through
// either side are seen by the other, and the cells live as long as any code block holds them.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "runtime/metadata.h"
#include "runtime/platform/platform.h"
#include "vm/builtin_dispatch.h"
#include "vm/bytecode_prepared.h"
#include "vm/interp_cache.h"
#include "vm/interp_object.h"

namespace {

template <typename... Args>
void fail(ov_vm_outcome *outcome, ov_vm_engine_session *session, const char *code,
          const ov_source_location *location, const char *format, Args... values) {
    outcome->threw = 1;
    outcome->value = make_runtime_error(session, code, location, format, values...);
}

// A NEW whose object was made while memory was refused (runtime/runtime.h): the object goes
// and OVR3014 is thrown, its error made before the refusal is taken. True when so.
bool object_refused(ov_vm_outcome *outcome, ov_vm_engine_session *session,
                    const ov_ir_class *klass, ov_value *object,
                    const ov_source_location *location) {
    if (!ov_runtime_memory_refused()) [[likely]] {
        return false;
    }
    ov_value_release(object);
    fail(outcome, session, "OVR3014", location,
         "an object of class '%s' does not fit in the memory left", klass->name);
    (void)ov_runtime_take_memory_refused();
    return true;
}

// An object made while memory was refused, dropped: the general way of NEW makes it again and
// reports the refusal. Out of line, as the planned ways of NEW are hot.
[[gnu::cold, gnu::noinline]] void drop_refused(ov_value *object) {
    ov_value_release(object);
}

ov_source_location span_location(const ov_ir_span &span) {
    return ov_source_location{span.source != nullptr ? span.source : "<source>", span.offset,
                              span.line > 0 ? span.line : 1, span.column > 0 ? span.column : 1};
}

const char *text_or(const char *text, const char *fallback) {
    return text != nullptr && text[0] != '\0' ? text : fallback;
}

// The names of a routine's slots of one storage class, in slot order, at most `limit`.
std::vector<const char *> slot_names(const ov_ir_function *routine, uint32_t storage,
                                     uint64_t limit) {
    std::vector<const char *> names;
    for (size_t s = 0; routine->slots != nullptr && s < routine->slot_count; ++s) {
        if (names.size() >= limit) {
            break;
        }
        if (routine->slots[s].storage == storage) {
            names.push_back(routine->slots[s].name);
        }
    }
    return names;
}

// The class metadata of `klass` in the active module state: cached, or built from the IR class
// and cached. NULL with the failure in the outcome.
ov_class_metadata *class_metadata_for(ov_vm_outcome *outcome, ov_vm_engine_session *session,
                                      const ov_ir_class *klass,
                                      const ov_source_location *location) {
    ov_vm_module_state *state = session->active;
    const bool cacheable = klass->id < state->class_count;
    if (cacheable && state->class_metadata[klass->id] != nullptr) {
        return ov_class_metadata_retain(state->class_metadata[klass->id]);
    }
    std::vector<ov_class_property_descriptor> properties(klass->property_count);
    for (size_t p = 0; p < klass->property_count; ++p) {
        properties[p] = ov_class_property_descriptor{sizeof(ov_class_property_descriptor),
                                                     klass->properties[p].name,
                                                     klass->properties[p].type_name, 0};
    }
    std::vector<std::vector<const char *>> parameters(klass->method_count);
    std::vector<ov_class_method_descriptor> methods(klass->method_count);
    for (size_t m = 0; m < klass->method_count; ++m) {
        const ov_ir_function *routine =
            ov_ir_function_by_id(state->ir, klass->methods[m].function_id);
        ov_class_method_descriptor &method = methods[m];
        std::memset(&method, 0, sizeof(method));
        method.size = sizeof(method);
        method.name = klass->methods[m].name;
        method.return_type = routine != nullptr ? routine->return_type : "ANY";
        if (routine != nullptr) {
            parameters[m] = slot_names(routine, OV_IR_STORAGE_PARAMETER, routine->parameter_count);
            method.parameter_count = parameters[m].size();
            method.parameter_names = parameters[m].empty() ? nullptr : parameters[m].data();
        }
    }
    ov_class_metadata_descriptor descriptor;
    std::memset(&descriptor, 0, sizeof(descriptor));
    descriptor.size = sizeof(descriptor);
    descriptor.name = klass->name;
    descriptor.base_name = text_or(klass->base_name, nullptr);
    descriptor.source_name = klass->span.source;
    descriptor.position = ov_source_position{klass->span.line, klass->span.column};
    descriptor.property_count = properties.size();
    descriptor.properties = properties.empty() ? nullptr : properties.data();
    descriptor.method_count = methods.size();
    descriptor.methods = methods.empty() ? nullptr : methods.data();
    ov_status status = OV_STATUS_OK;
    ov_class_metadata *metadata = ov_class_metadata_create(nullptr, &descriptor, &status);
    if (metadata == nullptr) {
        fail(outcome, session, "OVR3014", location,
             "unable to construct runtime metadata for class '%s': %s", klass->name,
             ov_runtime_status_name(status));
        return nullptr;
    }
    // Every object of the class made here comes from this module: the metadata holds the
    // origin for all of them.
    ov_class_metadata_set_origin(
        metadata, ov_object_origin_intern(state->id_high, state->id_low, nullptr));
    if (cacheable) {
        state->class_metadata[klass->id] = ov_class_metadata_retain(metadata);
    }
    return metadata;
}

// Fills the plan's image (ov_vm_class_plan::image) when every initializer is a constant one
// whose value both checks it would meet take: the initializer's result type
// (ov_check_returned_value) and the property's declared type (run_planned_initializer).
void plan_image(const ov_vm_module_state *state, ov_vm_class_plan *plan) {
    const ov_vm_decoded_module *decoded = state->decoded;
    if (plan->initializer_count == 0 || decoded == nullptr) {
        return;
    }
    std::vector<ov_value> image(plan->property_count, ov_vm_null());
    uint64_t cell_total = 0;
    uint64_t cell_most = 0;
    uint64_t instructions = 0;
    for (uint64_t p = 0; p < plan->property_count; ++p) {
        const ov_vm_plan_property &entry = plan->properties[p];
        if (entry.has_initializer == 0) {
            continue;
        }
        const ov_ir_function *initializer = entry.initializer;
        if (initializer == nullptr || initializer->id >= decoded->function_count) {
            return;
        }
        const ov_vm_decoded_function &routine = decoded->functions[initializer->id];
        if (routine.function != initializer || routine.constant_instructions == 0) {
            return;
        }
        ov_value value = routine.constant;
        if (routine.return_kind == OV_TYPE_VOID) {
            value = ov_vm_null();
        } else if (!ov_vm_assignable(routine.return_kind, value)) {
            return;
        }
        if (!ov_vm_assignable(entry.declared_type, value)) {
            return;
        }
        image[p] = value;
        cell_total += routine.slot_count;
        cell_most = std::max<uint64_t>(cell_most, routine.slot_count);
        instructions += routine.constant_instructions;
    }
    plan->image = static_cast<ov_value *>(ov_xcalloc(image.size(), sizeof(ov_value)));
    std::copy(image.begin(), image.end(), plan->image);
    plan->image_instructions = instructions;
    plan->image_cell_total = cell_total;
    plan->image_cell_most = cell_most;
}

// Fills ov_vm_class_plan::setter when Init qualifies. A store's position is the one the search
// by name of its member.set finds in an object of the class that has defined its layout (the
// first layout entry of that name), and its type kind the one that search assigns under.
void plan_setter(const ov_vm_module_state *state, const ov_class_metadata *metadata,
                 ov_vm_class_plan *plan) {
    const ov_ir_function *init = plan->init;
    const ov_vm_decoded_module *decoded = state->decoded;
    if (init == nullptr || (plan->initializer_count != 0 && plan->image == nullptr) ||
        plan->property_count > UINT32_MAX ||
        decoded == nullptr || init->id >= decoded->function_count) {
        return;
    }
    const ov_vm_decoded_function *callee = &decoded->functions[init->id];
    if (callee->function != init || callee->loop_method == 0 || callee->setter_instructions == 0 ||
        callee->setter_count > kSetterMaxStores) {
        return;
    }
    for (uint32_t k = 0; k < callee->setter_count; ++k) {
        const char *name = callee->setter_stores[k].set->ir->text;
        uint64_t p = 0;
        const ov_class_property_record *entry = nullptr;
        for (; p < plan->property_count; ++p) {
            entry = ov_class_metadata_instance_property(metadata, p);
            if (entry != nullptr && ov_ascii_iequal(entry->name, name)) {
                break;
            }
        }
        if (p == plan->property_count) {
            return;
        }
        plan->setter_index[k] = static_cast<uint32_t>(p);
        plan->setter_type[k] = normalized_declared_type(entry->type_name);
        plan->setter_argument[k] = callee->setter_stores[k].argument;
        plan->setter_checks |= plan->setter_type[k] > OV_TYPE_ANY ? 1u : 0u;
    }
    plan->setter_checks |= callee->parameter_check != 0 ? 1u : 0u;
    plan->setter_metadata = metadata;
    plan->setter = callee;
}

// Resolves once what constructing an object of `klass` looks up by name, into `plan`: the
// base chain as define_class_properties walks it, the properties in definition order, Init.
// A class whose construction fails in the middle (a duplicated name) or whose chain does not
// end gets OV_VM_PLAN_GENERAL, so that the general path reports it. The metadata (the state's
// cached record for the class) receives the instance layout its objects lend their names from.
void class_plan_build(ov_vm_module_state *state, const ov_ir_class *klass,
                      ov_class_metadata *metadata, ov_vm_class_plan *plan) {
    plan->status = OV_VM_PLAN_GENERAL;
    plan->klass = klass;
    if (metadata == nullptr || state->class_metadata[klass->id] != metadata) {
        return;
    }
    std::vector<const ov_ir_class *> chain;
    for (const ov_ir_class *c = klass; c != nullptr;) {
        // define_class_properties refuses a depth above the class count plus one.
        if (chain.size() > state->class_count + 1) {
            return;
        }
        chain.push_back(c);
        c = c->base_name != nullptr && c->base_name[0] != '\0'
                ? ov_bytecode_find_class(state->module, c->base_name)
                : nullptr;
    }
    std::vector<const ov_ir_property *> properties;
    for (auto c = chain.rbegin(); c != chain.rend(); ++c) {
        for (size_t p = 0; p < (*c)->property_count; ++p) {
            const ov_ir_property *property = &(*c)->properties[p];
            if (property->name == nullptr) {
                return;
            }
            // A duplicated name is refused by the layout below.
            properties.push_back(property);
        }
    }
    std::vector<ov_class_property_descriptor> layout(properties.size());
    for (size_t p = 0; p < properties.size(); ++p) {
        layout[p] = ov_class_property_descriptor{sizeof(ov_class_property_descriptor),
                                                 properties[p]->name, properties[p]->type_name, 0};
    }
    if (!ov_class_metadata_set_instance_layout(metadata, layout.empty() ? nullptr : layout.data(),
                                               layout.size())) {
        return;
    }
    plan->properties = static_cast<ov_vm_plan_property *>(
        ov_xcalloc(properties.size() + 1, sizeof(ov_vm_plan_property)));
    for (size_t p = 0; p < properties.size(); ++p) {
        const ov_ir_property *property = properties[p];
        ov_vm_plan_property &entry = plan->properties[p];
        entry.property = property;
        entry.has_initializer = property->initializer != OV_IR_NONE ? 1 : 0;
        entry.initializer = entry.has_initializer != 0
                                ? ov_ir_function_by_id(state->ir, property->initializer)
                                : nullptr;
        entry.declared_type = normalized_declared_type(property->type_name);
        entry.location = span_location(property->span);
        plan->initializer_count += entry.has_initializer;
    }
    plan->property_count = properties.size();
    plan->init = ov_bytecode_find_method(state->module, klass->name, "Init", nullptr);
    plan->status = OV_VM_PLAN_READY;
    plan_image(state, plan);
    plan_setter(state, metadata, plan);
}

// The ready plan of `klass` in the active state, built at the first construction; NULL when
// the class takes the general path.
const ov_vm_class_plan *class_plan_for(ov_vm_engine_session *session, const ov_ir_class *klass,
                                       ov_class_metadata *metadata) {
    ov_vm_module_state *state = session->active;
    if (state->class_plans == nullptr || klass->id >= state->class_count) {
        return nullptr;
    }
    ov_vm_class_plan *plan = &state->class_plans[klass->id];
    if (plan->status == OV_VM_PLAN_UNRESOLVED) {
        class_plan_build(state, klass, metadata, plan);
    }
    return plan->status == OV_VM_PLAN_READY && plan->klass == klass ? plan : nullptr;
}

// One property of the plan defined the general way: the layout entry, else by name (which
// reports the duplicate the layout cannot hold). False with the failure in the outcome.
bool define_planned_property(ov_vm_outcome *outcome, ov_vm_engine_session *session,
                             const ov_vm_plan_property &entry, ov_value *object) {
    const ov_ir_property &property = *entry.property;
    // The layout entry cannot be refused but by memory; by name is the general rule.
    if (!ov_object_define_layout_property(object, ov_vm_null()) &&
        !ov_object_define_property(object, property.name, property.type_name, ov_vm_null())) {
        fail(outcome, session, "OVR3014", &entry.location,
             "property '%s' is duplicated in class hierarchy '%s'", property.name,
             ov_object_class_name(object));
        return false;
    }
    return true;
}

// Runs the initializer of the property at `position` (just defined) and stores its result
// there after the declared-type check. False with the failure in the outcome.
bool run_planned_initializer(ov_vm_outcome *outcome, ov_vm_engine_session *session,
                             const ov_vm_plan_property &entry, ov_value *object,
                             uint64_t position) {
    const ov_ir_property &property = *entry.property;
    invoke_vm_function(outcome, session, session->active, entry.initializer, object, nullptr, 0,
                       nullptr, &entry.location);
    if (outcome->threw != 0) {
        return false;
    }
    if (!ov_vm_assignable(entry.declared_type, outcome->value)) {
        const char *kind = ov_value_kind_name(outcome->value.kind);
        ov_value_release(&outcome->value);
        fail(outcome, session, "OVR3004", &entry.location,
             "cannot initialize property '%s' of type %s with %s", property.name,
             text_or(property.type_name, "ANY"), kind);
        return false;
    }
    // By position: the initialiser may have grown the property array, never reordered it.
    ov_object_property *slot = &ov_value_as_object(object)->properties[position];
    ov_value old = slot->value;
    slot->value = outcome->value;
    ov_value_release(&old);
    outcome->value = ov_vm_null();
    return true;
}

// define_class_properties by the plan: the same definitions, initialisers, checks and messages
// in the same order, with the names lent by the class's layout. The properties up to the next
// one with an initializer are defined in one step: nothing can observe the object in between.
[[gnu::noinline]] void define_planned_properties(ov_vm_outcome *outcome,
                                                 ov_vm_engine_session *session,
                                                 const ov_vm_class_plan *plan, ov_value *object) {
    outcome->threw = 0;
    outcome->value = ov_vm_null();
    const uint64_t count = plan->property_count;
    if (plan->initializer_count == 0 && ov_object_define_layout_nulls(object, count)) {
        return;
    }
    (void)ov_object_reserve_properties(object, count);
    uint64_t p = 0;
    while (p < count) {
        uint64_t stop = p;
        while (stop < count && plan->properties[stop].has_initializer == 0) {
            ++stop;
        }
        const bool initialized = stop < count;
        if (initialized) {
            ++stop;  // the property with the initializer is defined before it runs
        }
        if (!ov_object_define_layout_nulls(object, stop - p)) {
            for (uint64_t q = p; q < stop; ++q) {
                if (!define_planned_property(outcome, session, plan->properties[q], object)) {
                    return;
                }
            }
        }
        if (initialized && !run_planned_initializer(outcome, session, plan->properties[stop - 1],
                                                    object, stop - 1)) {
            return;
        }
        p = stop;
    }
}

}  // namespace

bool object_has_method(ov_vm_engine_session *session, const ov_value *value, const char *name) {
    if (value == nullptr || value->kind != OV_VALUE_OBJECT || name == nullptr) {
        return false;
    }
    const ov_vm_module_state *state = module_state_for_object(session, value);
    return state != nullptr && ov_bytecode_find_method(state->module, ov_object_class_name(value),
                                                       name, nullptr) != nullptr;
}

namespace {

// Defines the properties of `klass` (base classes first) on a new object and runs their
// initializers; depth 0 for the object's own class.
void define_class_properties(ov_vm_outcome *outcome, ov_vm_engine_session *session,
                             const ov_ir_class *klass, ov_value *object, uint64_t depth,
                             const ov_source_location *location) {
    outcome->threw = 0;
    outcome->value = ov_vm_null();
    ov_vm_module_state *state = session->active;
    if (depth > state->class_count + 1) {
        fail(outcome, session, "OVR3014", location,
             "invalid or cyclic class inheritance while creating an object");
        return;
    }
    if (klass->base_name != nullptr && klass->base_name[0] != '\0') {
        const ov_ir_class *base = ov_bytecode_find_class(state->module, klass->base_name);
        if (base != nullptr) {
            define_class_properties(outcome, session, base, object, depth + 1, location);
            if (outcome->threw != 0) {
                return;
            }
        }
    }
    for (size_t p = 0; p < klass->property_count; ++p) {
        const ov_ir_property &property = klass->properties[p];
        const ov_source_location at = span_location(property.span);
        if (!ov_object_define_property(object, property.name, property.type_name, ov_vm_null())) {
            fail(outcome, session, "OVR3014", &at,
                 "property '%s' is duplicated in class hierarchy '%s'", property.name,
                 ov_object_class_name(object));
            return;
        }
        if (property.initializer == OV_IR_NONE) {
            continue;
        }
        const ov_ir_function *initializer = ov_ir_function_by_id(state->ir, property.initializer);
        invoke_vm_function(outcome, session, state, initializer, object, nullptr, 0, nullptr, &at);
        if (outcome->threw != 0) {
            return;
        }
        const uint32_t declared = normalized_declared_type(property.type_name);
        if (!ov_vm_assignable(declared, outcome->value)) {
            const char *kind = ov_value_kind_name(outcome->value.kind);
            ov_value_release(&outcome->value);
            fail(outcome, session, "OVR3004", &at,
                 "cannot initialize property '%s' of type %s with %s", property.name,
                 text_or(property.type_name, "ANY"), kind);
            return;
        }
        ov_object_property *slot = ov_object_find_property(object, property.name);
        ov_value old = slot->value;
        slot->value = outcome->value;
        ov_value_release(&old);
        outcome->value = ov_vm_null();
    }
}

// The last steps of NEW on a built object (taken over): Init with the arguments, its result
// dropped, or the refusal of arguments when the class has no Init.
void finish_construction(ov_vm_outcome *outcome, ov_vm_engine_session *session,
                         ov_vm_module_state *state, const ov_ir_class *klass,
                         const ov_ir_function *init, ov_value object, const ov_value *arguments,
                         uint64_t count, const ov_source_location *location) {
    if (init != nullptr) {
        invoke_vm_function(outcome, session, state, init, &object, arguments, count, nullptr,
                           location);
        if (outcome->threw != 0) {
            ov_value_release(&object);
            return;
        }
        ov_value_release(&outcome->value);
    } else if (count != 0) {
        ov_value_release(&object);
        fail(outcome, session, "OVR3002", location,
             "class '%s' has no Init method and accepts no constructor arguments", klass->name);
        return;
    }
    ov_outcome_return(outcome, object);
}

// NEW of a class not yet planned, or one that takes the general path: the metadata and the
// plan are resolved (and cached) here. Out of line, so that the planned path stays small.
[[gnu::noinline]] void construct_unplanned(ov_vm_outcome *outcome, ov_vm_engine_session *session,
                                           const ov_ir_class *klass, const ov_value *arguments,
                                           uint64_t count, const ov_source_location *location) {
    ov_vm_module_state *state = session->active;
    ov_class_metadata *metadata = nullptr;
    const ov_vm_class_plan *plan = nullptr;
    // A class's metadata and plan are gathered in containers that throw when memory runs out
    // (the plan is then left to the general path): that ends here, with the NEW.
    try {
        metadata = class_metadata_for(outcome, session, klass, location);
        if (metadata == nullptr) {
            return;
        }
        plan = class_plan_for(session, klass, metadata);
    } catch (const std::bad_alloc &) {
        if (metadata != nullptr) {
            ov_class_metadata_release(metadata);
        }
        fail(outcome, session, "OVR3014", location,
             "the metadata of class '%s' does not fit in the memory left", klass->name);
        return;
    }
    ov_value object = ov_value_object_vm(metadata, state->id_high, state->id_low);
    ov_class_metadata_release(metadata);
    if (plan != nullptr) {
        define_planned_properties(outcome, session, plan, &object);
    } else {
        define_class_properties(outcome, session, klass, &object, 0, location);
    }
    if (outcome->threw != 0) {
        ov_value_release(&object);
        return;
    }
    if (object_refused(outcome, session, klass, &object, location)) {
        return;
    }
    const ov_ir_function *init =
        plan != nullptr ? plan->init
                        : ov_bytecode_find_method(state->module, klass->name, "Init", nullptr);
    finish_construction(outcome, session, state, klass, init, object, arguments, count, location);
}

// The plan of a class whose metadata the active state holds, ready for the planned path of NEW
// (NULL otherwise), with that metadata in *metadata_out.
const ov_vm_class_plan *ready_plan(ov_vm_module_state *state, const ov_ir_class *klass,
                                   ov_class_metadata **metadata_out) {
    ov_class_metadata *cached =
        klass->id < state->class_count ? state->class_metadata[klass->id] : nullptr;
    const ov_vm_class_plan *plan = cached != nullptr && state->class_plans != nullptr
                                       ? &state->class_plans[klass->id]
                                       : nullptr;
    if (plan == nullptr || plan->status != OV_VM_PLAN_READY || plan->klass != klass ||
        plan->property_count > UINT32_MAX) {
        return nullptr;
    }
    *metadata_out = cached;
    return plan;
}

// The runtime that objects and frame cells of a NEW made from the plan are counted in, when
// nothing can tell that frame cells after the object's were only counted: the session's cell
// runtime, untraced, the resolved one. NULL otherwise.
ov_runtime *counted_cell_runtime(ov_vm_engine_session *session) {
    ov_runtime *runtime = session->cell_runtime;
    if (runtime == nullptr || (runtime->flags & OV_RUNTIME_TRACE) != 0 ||
        runtime != ov_runtime_resolve(nullptr)) {
        return nullptr;
    }
    return runtime;
}

// The frame cells of `runtime` that frames run one after the other take and give back, `total`
// in all and at most `most` at once, as the frames' begins and ends move the counters: ids,
// allocations and the collection request, and the peak of tracked bytes; the live cells and
// tracked bytes come back to where they were. Nothing observes the counters between those
// frames (the collection request depends on no cell count), and the values the cells would
// hold are never counted up and down.
void count_frame_cells(ov_runtime *runtime, uint64_t total, uint64_t most) {
    ov_runtime_count_ids(runtime, total);
    const uint64_t peak = runtime->tracked_bytes + most * sizeof(ov_runtime_cell);
    if (peak > runtime->peak_tracked_bytes) {
        runtime->peak_tracked_bytes = peak;
    }
}

// A planned class's object with its layout defined in one step and the plan's image (when it
// has one) in place of its initializers' results. The initializers' frame cells are counted by
// the caller (counted_cell_runtime allowed it).
ov_value make_imaged_object(ov_runtime *runtime, const ov_vm_module_state *state,
                            const ov_vm_class_plan *plan, ov_class_metadata *metadata) {
    const auto count = static_cast<uint32_t>(plan->property_count);
    ov_value object =
        ov_value_object_with_layout(runtime, metadata, state->id_high, state->id_low, count);
    if (plan->image != nullptr && object.as.node != nullptr) {
        // The image holds no heap value, so its records are copied without references.
        ov_object_property *properties =
            reinterpret_cast<ov_object_node *>(object.as.node)->properties;
        for (uint32_t p = 0; p < count; ++p) {
            properties[p].value = plan->image[p];
        }
    }
    return object;
}

// A planned class's object before Init: the metadata is borrowed from the state (which keeps it
// until the session ends) and the object gets room for every property of the plan in its own
// allocation. NULL value with outcome->threw when a property initializer threw.
ov_value make_planned_object(ov_vm_outcome *outcome, ov_vm_engine_session *session,
                             ov_vm_module_state *state, const ov_vm_class_plan *plan,
                             ov_class_metadata *metadata) {
    ov_value object =
        ov_value_object_with_room(ov_runtime_resolve(nullptr), metadata, state->id_high,
                                  state->id_low, static_cast<uint32_t>(plan->property_count));
    if (plan->initializer_count != 0 ||
        !ov_object_define_layout_nulls(&object, plan->property_count)) {
        define_planned_properties(outcome, session, plan, &object);
        if (outcome->threw != 0) {
            ov_value_release(&object);
            return ov_vm_null();
        }
    }
    return object;
}

}  // namespace

void construct_object(ov_vm_outcome *outcome, ov_vm_engine_session *session,
                      const ov_ir_class *klass, const ov_value *arguments, uint64_t count,
                      const ov_source_location *location) {
    outcome->threw = 0;
    outcome->value = ov_vm_null();
    ov_vm_module_state *state = session->active;
    ov_class_metadata *metadata = nullptr;
    const ov_vm_class_plan *plan = ready_plan(state, klass, &metadata);
    if (plan == nullptr) {
        construct_unplanned(outcome, session, klass, arguments, count, location);
        return;
    }
    ov_value object = make_planned_object(outcome, session, state, plan, metadata);
    if (outcome->threw != 0 || object_refused(outcome, session, klass, &object, location)) {
        return;
    }
    finish_construction(outcome, session, state, klass, plan->init, object, arguments, count,
                        location);
}

const ov_vm_decoded_function *ov_construct_object_head(ov_vm_outcome *outcome,
                                                       ov_vm_engine_session *session,
                                                       const ov_ir_class *klass, uint64_t count,
                                                       int64_t left, ov_value *object_out) {
    outcome->threw = 0;
    outcome->value = ov_vm_null();
    *object_out = ov_vm_null();
    ov_vm_module_state *state = session->active;
    ov_class_metadata *metadata = nullptr;
    const ov_vm_class_plan *plan = ready_plan(state, klass, &metadata);
    if (plan == nullptr || plan->init == nullptr) {
        return nullptr;
    }
    ov_runtime *imaged = nullptr;
    if (plan->initializer_count != 0) {
        if (plan->image == nullptr || static_cast<int64_t>(plan->image_instructions) >= left) {
            return nullptr;
        }
        imaged = counted_cell_runtime(session);
        if (imaged == nullptr) {
            return nullptr;
        }
    }
    const ov_ir_function *init = plan->init;
    const ov_vm_decoded_module *decoded = state->decoded;
    if (init->id >= decoded->function_count) {
        return nullptr;
    }
    const ov_vm_decoded_function *callee = &decoded->functions[init->id];
    if (callee->function != init || callee->loop_method == 0 || count != init->parameter_count) {
        return nullptr;
    }
    // An object made while memory was refused goes: the general way (construct_object) makes
    // it again and reports the refusal.
    if (imaged != nullptr) {
        ov_value object = make_imaged_object(imaged, state, plan, metadata);
        if (ov_runtime_memory_refused()) [[unlikely]] {
            drop_refused(&object);
            return nullptr;
        }
        *object_out = object;
        count_frame_cells(imaged, plan->image_cell_total, plan->image_cell_most);
        session->instructions += plan->image_instructions;
        return callee;
    }
    ov_value object = make_planned_object(outcome, session, state, plan, metadata);
    if (outcome->threw != 0) {
        return nullptr;
    }
    if (ov_runtime_memory_refused()) [[unlikely]] {
        drop_refused(&object);
        return nullptr;
    }
    *object_out = object;
    return callee;
}

bool ov_construct_by_plan(ov_vm_engine_session *session, const ov_ir_class *klass,
                          const ov_vm_register *regs, const ov_vm_insn *insn, int64_t left,
                          ov_value *object_out, uint32_t *counted_out) {
    ov_vm_module_state *state = session->active;
    if (klass->id >= state->class_count || state->class_plans == nullptr) {
        return false;
    }
    const ov_vm_class_plan *plan = &state->class_plans[klass->id];
    ov_class_metadata *metadata = state->class_metadata[klass->id];
    if (plan->status != OV_VM_PLAN_READY || plan->klass != klass || metadata == nullptr ||
        plan->property_count > UINT32_MAX ||
        (plan->initializer_count != 0 && plan->image == nullptr)) {
        return false;
    }
    // Without Init a NEW takes no argument (the general way reports one); with Init, Init must
    // be a setter whose stores the plan placed.
    const ov_vm_decoded_function *init = plan->setter;
    uint64_t instructions = plan->image_instructions;
    uint64_t init_cells = 0;
    if (plan->init == nullptr) {
        if (insn->operand_count != 0) {
            return false;
        }
        init = nullptr;
    } else {
        if (init == nullptr || metadata != plan->setter_metadata ||
            insn->operand_count != init->function->parameter_count) {
            return false;
        }
        instructions += init->setter_instructions;
        init_cells = init->slot_count;
    }
    if (static_cast<int64_t>(instructions) >= left) {
        return false;
    }
    // What running the initializers and entering Init would do is counted below, not done:
    // their cells would come from and go back to the session's cell runtime untraced, with ids
    // of the block the object's id comes from.
    ov_runtime *runtime = counted_cell_runtime(session);
    if (runtime == nullptr) {
        return false;
    }
    const uint32_t *operands = insn->operands;
    const uint32_t stores = init != nullptr ? init->setter_count : 0;
    if (init != nullptr && plan->setter_checks != 0) {
        for (uint32_t p = 0; init->parameter_check != 0 && p < insn->operand_count; ++p) {
            if (!ov_vm_assignable(init->parameter_types[p], regs[operands[p]].value)) {
                return false;  // the call mechanism reports the refusal
            }
        }
        for (uint32_t k = 0; k < stores; ++k) {
            if (!ov_vm_assignable(plan->setter_type[k],
                                  regs[operands[plan->setter_argument[k]]].value)) {
                return false;  // the store in Init reports it
            }
        }
    }
    ov_value object = make_imaged_object(runtime, state, plan, metadata);
    if (ov_runtime_memory_refused()) [[unlikely]] {
        drop_refused(&object);
        return false;  // the general way reports the refusal
    }
    // The initializers' frames, then Init's.
    count_frame_cells(runtime, plan->image_cell_total + init_cells,
                      std::max<uint64_t>(plan->image_cell_most, init_cells));
    if (init != nullptr) {
        ov_object_property *properties =
            reinterpret_cast<ov_object_node *>(object.as.node)->properties;
        for (uint32_t k = 0; k < stores; ++k) {
            ov_value *slot = &properties[plan->setter_index[k]].value;
            ov_value old = *slot;
            *slot = ov_value_copy(regs[operands[plan->setter_argument[k]]].value);
            ov_value_release(&old);
        }
    }
    *object_out = object;
    *counted_out = static_cast<uint32_t>(instructions);
    return true;
}

void ov_construct_object_finish(ov_vm_outcome *outcome, ov_vm_engine_session *session,
                                const ov_ir_class *klass, const ov_ir_function *init,
                                ov_value object, const ov_value *arguments, uint64_t count,
                                const ov_source_location *location) {
    finish_construction(outcome, session, session->active, klass, init, object, arguments, count,
                        location);
}

namespace {

// Callable metadata of a closure routine, or NULL with the runtime status in *status_out.
ov_callable_metadata *callable_metadata_for_closure(ov_vm_engine_session *,
                                                    const ov_ir_function *routine,
                                                    const ov_source_location *,
                                                    ov_status *status_out) {
    const std::vector<const char *> parameters =
        slot_names(routine, OV_IR_STORAGE_PARAMETER, routine->parameter_count);
    const std::vector<const char *> captures =
        slot_names(routine, OV_IR_STORAGE_CAPTURE, routine->capture_count);
    struct ov_callable_metadata_descriptor descriptor;
    std::memset(&descriptor, 0, sizeof(descriptor));
    descriptor.size = sizeof(descriptor);
    descriptor.name = text_or(routine->display_name, "<routine>");
    descriptor.return_type = routine->return_type;
    descriptor.source_name = routine->span.source;
    descriptor.position = ov_source_position{routine->span.line, routine->span.column};
    descriptor.parameter_count = parameters.size();
    descriptor.parameter_names = parameters.empty() ? nullptr : parameters.data();
    descriptor.capture_count = captures.size();
    descriptor.capture_names = captures.empty() ? nullptr : captures.data();
    return ov_callable_metadata_create(nullptr, &descriptor, status_out);
}

}  // namespace

namespace {

void build_closure(ov_vm_outcome *outcome, ov_vm_engine_session *session, ov_vm_frame *frame,
                   const ov_vm_insn *instruction, const ov_ir_function *routine,
                   const ov_source_location *location) {
    outcome->threw = 0;
    outcome->value = ov_vm_null();
    const uint32_t id = instruction->a;
    if (routine == nullptr || routine->kind != OV_IR_CLOSURE) {
        fail(outcome, session, "OVR3017", location, "IR closure target @%u is invalid", id);
        return;
    }
    const uint64_t operand_count = instruction->operand_count;
    if (operand_count != routine->capture_count) {
        fail(outcome, session, "OVR3017", location,
             "IR closure @%u expects %zu captures but received %zu", id,
             static_cast<size_t>(routine->capture_count), static_cast<size_t>(operand_count));
        return;
    }
    const uint32_t outer_slots = frame->decoded != nullptr ? frame->decoded->slot_count : 0;
    if ((routine->capture_count != 0 && instruction->operands == nullptr) ||
        (routine->slot_count != 0 && routine->slots == nullptr) ||
        (outer_slots != 0 && frame->cells == nullptr)) {
        fail(outcome, session, "OVR3023", location,
             "IR closure @%u has incomplete capture or slot metadata", id);
        return;
    }
    uint64_t capture_slots = 0;
    for (size_t s = 0; s < routine->slot_count; ++s) {
        capture_slots += routine->slots[s].storage == OV_IR_STORAGE_CAPTURE ? 1 : 0;
    }
    if (capture_slots != routine->capture_count) {
        fail(outcome, session, "OVR3023", location,
             "IR closure @%u capture count does not match its slot table", id);
        return;
    }
    std::vector<ov_codeblock_capture_source> captures;
    captures.reserve(static_cast<size_t>(capture_slots));
    uint64_t next = 0;
    for (size_t s = 0; s < routine->slot_count; ++s) {
        if (routine->slots[s].storage != OV_IR_STORAGE_CAPTURE) {
            continue;
        }
        if (next >= operand_count) {
            fail(outcome, session, "OVR3023", location,
                 "IR closure @%u capture operands ended unexpectedly", id);
            return;
        }
        const uint32_t outer = instruction->operands[next];
        if (outer >= outer_slots || frame->cells[outer] == nullptr) {
            fail(outcome, session, "OVR3017", location,
                 "closure capture %zu references invalid outer slot $%u", static_cast<size_t>(next),
                 outer);
            return;
        }
        captures.push_back(
            ov_codeblock_capture_source{routine->slots[s].name, frame->cells[outer]});
        ++next;
    }
    if (next != operand_count) {
        fail(outcome, session, "OVR3023", location,
             "IR closure @%u did not consume all capture operands", id);
        return;
    }
    ov_status status = OV_STATUS_OK;
    ov_callable_metadata *metadata =
        callable_metadata_for_closure(session, routine, location, &status);
    if (metadata == nullptr) {
        fail(outcome, session, "OVR3015", location,
             "unable to construct closure metadata for '%s': %s",
             text_or(routine->display_name, "<routine>"), ov_runtime_status_name(status));
        return;
    }
    ov_vm_module_state *state = session->active;
    ov_value block = ov_value_codeblock_vm(
        state->id_high, state->id_low, static_cast<int32_t>(routine->id), metadata,
        captures.empty() ? nullptr : captures.data(), captures.size());
    ov_callable_metadata_release(metadata);
    if (block.kind != OV_VALUE_CODEBLOCK) {
        fail(outcome, session, "OVR3023", location,
             "IR closure @%u could not retain its capture metadata", id);
        return;
    }
    ov_outcome_return(outcome, block);
}

}  // namespace

void make_closure_value(ov_vm_outcome *outcome, ov_vm_engine_session *session, ov_vm_frame *frame,
                        const ov_vm_insn *instruction, const ov_ir_function *routine,
                        const ov_source_location *location) {
    // The capture list and the metadata's names are gathered in containers that throw when
    // memory runs out: that ends here, as a refusal.
    try {
        build_closure(outcome, session, frame, instruction, routine, location);
    } catch (const std::bad_alloc &) {
        ov_runtime_note_memory_refused();
    }
    if (ov_runtime_memory_refused()) [[unlikely]] {
        ov_value_release(&outcome->value);
        fail(outcome, session, "OVR3015", location, "a closure of '%s' does not fit in the memory left",
             text_or(routine != nullptr ? routine->display_name : nullptr, "<routine>"));
        (void)ov_runtime_take_memory_refused();
    }
}
