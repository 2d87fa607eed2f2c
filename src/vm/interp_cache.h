// Caches of the object family, kept per engine session in each module state (never in the
// prepared image, which every thread shares read-only):
//
// - Site caches: one per call.method, member.get and member.set instruction of the module
//   (numbered by ov_vm_insn::site). Each remembers, for up to OV_VM_SITE_WAYS classes, what the
//   name search found the last time an object of that class came by: the method and its module
//   state, or the property's position. A miss searches by name as before and refills a way, so
//   every result, message and error stays what the search gives.
// - Class plans: one per class of the module, what constructing an object of the class resolves
//   by name (the base chain, every property with its initializer and declared type, Init), built
//   at the first construction.
//
// Keys: a way is keyed by the class metadata of the receiver. Only metadata that one of the
// session's module states already holds in its class metadata cache is used as a key (so a way
// never keeps a record alive that would otherwise have died), and the way holds its own
// reference as well, so the key cannot be freed and reused while the way names it.
//
// Why a metadata pointer is enough: a method found for an object depends only on its class name
// and its module state, both fixed by (metadata, module id); a property position is valid for
// every object of the metadata that has defined its layout up to that position (the layout is
// the same for all of them and each position holds one name), which the hit test checks against
// ov_object_node::layout_count.
#pragma once

#include <cstdint>

#include "vm/interp.h"

inline constexpr uint32_t OV_VM_SITE_WAYS = 4;

struct ov_vm_site_way {
    ov_class_metadata *metadata;  // retained; NULL: the way is empty
    union {
        struct {  // call.method
            uint64_t id_high;
            uint64_t id_low;
            ov_vm_module_state *state;
            const ov_ir_function *method;
            // The method's decoded routine when the dispatch loop may enter it itself from this
            // site: a linear method of the site's own module state taking the site's argument
            // count (see cached_method_way in interp.cpp); NULL otherwise.
            const ov_vm_decoded_function *entered;
            // The run that is the whole of `entered` when the loop may answer the call without
            // a frame (ov_site_frameless_run); NULL otherwise.
            const ov_vm_run *frameless;
        } call;
        struct {                     // member.get, member.set
            uint32_t index;          // position among the object's layout properties
            uint32_t declared_type;  // the property's normalised declared type kind
        } member;
    };
};

struct ov_vm_site_cache {
    ov_vm_site_way ways[OV_VM_SITE_WAYS];
    uint32_t victim;  // the way the next fill of a new class replaces (round robin)
};

enum ov_vm_class_plan_status : uint32_t {
    OV_VM_PLAN_UNRESOLVED = 0,
    OV_VM_PLAN_READY = 1,
    // The class takes the general path (a duplicated property name, a cyclic or too deep base
    // chain, a layout the metadata refused): construction then reports what the general path
    // reports, at the moment it reports it.
    OV_VM_PLAN_GENERAL = 2,
};

struct ov_vm_plan_property {
    const ov_ir_property *property;
    const ov_ir_function *initializer;  // as resolved from the id (may be NULL for a bad id)
    uint32_t has_initializer;
    uint32_t declared_type;  // normalised declared type kind
    ov_source_location location;
};

struct ov_vm_class_plan {
    uint32_t status;  // ov_vm_class_plan_status
    const ov_ir_class *klass;
    const ov_ir_function *init;       // NULL without Init
    ov_vm_plan_property *properties;  // base classes' first, in definition order
    uint64_t property_count;
    uint64_t initializer_count;  // properties with an initializer
    // The prepared image of a new object when every initializer is a constant one
    // (ov_vm_decoded_function::constant) whose value the property's declared type and the
    // initializer's result type take: property_count values, each property's constant or
    // NULL, none of a heap kind. NULL otherwise. A NEW then copies it instead of running the
    // initializers, counting what they would have counted: image_instructions in all, and the
    // cells their frames take and give back one after the other, image_cell_total in all and
    // image_cell_most at once.
    ov_value *image;
    uint64_t image_instructions;
    uint64_t image_cell_total;
    uint64_t image_cell_most;
    // Init's decoded routine when a NEW may do Init's stores itself (ov_construct_by_plan):
    // every initializer is in the image, Init is a setter of the module state, and every store
    // names a layout property. Store k puts argument setter_argument[k] at setter_index[k],
    // whose declared type kind is setter_type[k]; setter_checks is 0 when neither a parameter
    // nor such a type can refuse a value. NULL otherwise. The positions hold for objects of
    // setter_metadata.
    const ov_vm_decoded_function *setter;
    const ov_class_metadata *setter_metadata;
    uint32_t setter_checks;
    uint32_t setter_index[kSetterMaxStores];
    uint32_t setter_type[kSetterMaxStores];
    uint32_t setter_argument[kSetterMaxStores];
};

// Allocates the module state's site caches (one per numbered site) and class plans (one per
// class), all empty. Memory that runs out ends the process (ov_xcalloc).
void ov_object_caches_init(ov_vm_module_state *state);
// Releases every way's metadata and frees the plans and caches.
void ov_object_caches_free(ov_vm_module_state *state);

// The site cache of `instruction` in `state`; NULL for an instruction without a site.
inline ov_vm_site_cache *ov_vm_site_cache_of(const ov_vm_module_state *state,
                                             const ov_vm_insn *instruction) {
    if (state == nullptr || state->site_caches == nullptr ||
        instruction->site >= state->decoded->site_count) {
        return nullptr;
    }
    return &state->site_caches[instruction->site];
}

// The way of `metadata` (not NULL), or NULL.
inline ov_vm_site_way *ov_site_way_of(ov_vm_site_cache *site, const ov_class_metadata *metadata) {
    for (ov_vm_site_way &way : site->ways) {
        if (way.metadata == metadata) {
            return &way;
        }
    }
    return nullptr;
}

// The property member.get site `site` of `state` places for `value`'s class: NULL unless `value`
// is an OBJECT whose class the site has met and that has defined that position. Valid for the
// module state the site's instruction runs in.
inline ov_value *ov_site_cached_property(const ov_vm_module_state *state, uint32_t site,
                                         const ov_value &value) {
    if (value.kind != OV_VALUE_OBJECT || value.as.node == nullptr ||
        state->site_caches == nullptr || site >= state->decoded->site_count) {
        return nullptr;
    }
    auto *node = reinterpret_cast<ov_object_node *>(value.as.node);
    if (node->metadata == nullptr) {
        return nullptr;
    }
    const ov_vm_site_way *way = ov_site_way_of(&state->site_caches[site], node->metadata);
    if (way == nullptr || way->member.index >= node->layout_count) {
        return nullptr;
    }
    return &node->properties[way->member.index].value;
}

// Slots a method answered without a frame may have (its receiver and arguments among them).
inline constexpr uint32_t OV_VM_FRAMELESS_SLOTS = 8;
// Temps a run's micro-operations write (ov_vm_micro::dest).
inline constexpr uint32_t OV_VM_RUN_TEMPS = 16;

// The run a method the loop enters (`entered`) consists of, when the loop may do what that run
// does without setting up the method's frame: a method keeping its own cells with its receiver
// in slot 0, at most OV_VM_FRAMELESS_SLOTS slots, whose entry block is one run of arithmetic and
// cached property reads (no fusion, no register, no store) ending in a RETURN of a slot, a
// constant or a result (no element an index read lent). NULL otherwise.
const ov_vm_run *ov_site_frameless_run(const ov_vm_decoded_function *entered);

// The way to fill for `metadata`: its own way, else an empty one, else the round-robin victim;
// the way holds a reference to `metadata` on return. NULL when the metadata must not be a key
// (no module state of the session holds it).
ov_vm_site_way *ov_site_way_claim(ov_vm_engine_session *session, ov_vm_site_cache *site,
                                  ov_class_metadata *metadata);
