// Site caches and class plans of the object family: allocation, release and the filling of a
// way (the hit tests are inline in interp_cache.h; the lookups they replace live in
// interp_member.cpp and interp_object.cpp).
#include "vm/interp_cache.h"

#include <cstdlib>

#include "runtime/platform/platform.h"

namespace {

// True when a module state of the session holds `metadata` in its class metadata cache: such a
// record lives until the session's states are cleaned up, with the site caches.
bool session_holds_metadata(const ov_vm_engine_session *session,
                            const ov_class_metadata *metadata) {
    // Compares addresses only and walks every state's whole class table, so the cost grows with
    // the number of loaded classes. ov_site_way_claim therefore asks only after its own ways have
    // missed.
    for (size_t s = 0; s < session->state_count; ++s) {
        const ov_vm_module_state &state = session->states[s];
        // A state without a metadata table is skipped by the null test in the loop condition,
        // whatever its class_count says.
        for (size_t c = 0; state.class_metadata != nullptr && c < state.class_count; ++c) {
            if (state.class_metadata[c] == metadata) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

// Both tables start zeroed, which makes each way empty (null metadata) and sets each victim index
// to 0, the state ov_site_way_claim builds on.
void ov_object_caches_init(ov_vm_module_state *state) {
    const uint32_t sites = state->decoded != nullptr ? state->decoded->site_count : 0;
    // The extra element keeps the request nonzero for a module with no sites. Widening to size_t
    // comes before the addition, so the sum is not computed in 32 bits.
    state->site_caches =
        static_cast<ov_vm_site_cache *>(ov_xcalloc(size_t{sites} + 1, sizeof(ov_vm_site_cache)));
    state->class_plans = static_cast<ov_vm_class_plan *>(
        ov_xcalloc(state->class_count + 1, sizeof(ov_vm_class_plan)));
}

// Needs state->decoded and class_count as they were at init: they bound the loops, and with
// decoded already gone the site loop would run zero times and leave the retained metadata
// unreleased. Nulling both pointers makes a second call do nothing.
void ov_object_caches_free(ov_vm_module_state *state) {
    if (state->site_caches != nullptr) {
        const uint32_t sites = state->decoded != nullptr ? state->decoded->site_count : 0;
        for (uint32_t s = 0; s < sites; ++s) {
            for (ov_vm_site_way &way : state->site_caches[s].ways) {
                ov_class_metadata_release(way.metadata);
            }
        }
        std::free(state->site_caches);
        state->site_caches = nullptr;
    }
    if (state->class_plans != nullptr) {
        for (size_t c = 0; c < state->class_count; ++c) {
            std::free(state->class_plans[c].properties);
            std::free(state->class_plans[c].image);
        }
        std::free(state->class_plans);
        state->class_plans = nullptr;
    }
}

// Returns the way that holds `metadata`, or null when the record may not be cached here. An
// existing way comes back with its contents intact, while a newly claimed one is blank except for
// its metadata, so the caller has to fill the rest. A later claim on the same site may reuse the
// way for another class.
ov_vm_site_way *ov_site_way_claim(ov_vm_engine_session *session, ov_vm_site_cache *site,
                                  ov_class_metadata *metadata) {
    if (metadata == nullptr) {
        return nullptr;
    }
    ov_vm_site_way *way = ov_site_way_of(site, metadata);
    if (way != nullptr) {
        return way;
    }
    if (!session_holds_metadata(session, metadata)) {
        return nullptr;
    }
    // Empty ways are used up before anything is evicted. After that the victim index goes round
    // robin, wrapping from OV_VM_SITE_WAYS - 1 to 0.
    way = ov_site_way_of(site, nullptr);
    if (way == nullptr) {
        way = &site->ways[site->victim];
        site->victim = (site->victim + 1) % OV_VM_SITE_WAYS;
    }
    // The old reference goes before the reset wipes the pointer to it. It cannot be the record
    // being claimed, since no way matched that one above.
    ov_class_metadata_release(way->metadata);
    *way = ov_vm_site_way{};
    way->metadata = ov_class_metadata_retain(metadata);
    return way;
}

// Returns the function's entry run if its whole body is one straight run of simple steps ending in
// a return, otherwise null. It only inspects the decoded form and executes nothing.
const ov_vm_run *ov_site_frameless_run(const ov_vm_decoded_function *entered) {
    if (entered == nullptr || entered->own_cells == 0 || entered->receiver_leads == 0 ||
        entered->slot_count == 0 || entered->slot_count > OV_VM_FRAMELESS_SLOTS ||
        entered->iterator_count != 0 || entered->entry_first == nullptr ||
        entered->entry_first->handler != OV_VM_OP_RUN) {
        return nullptr;
    }
    const ov_vm_run *run = entered->entry_first->run;
    // An empty run has to be refused here, because the loop below would accept it without having
    // seen a return.
    if (run == nullptr || run->ends == 0 || run->jump != OV_IR_NONE || run->die_count != 0 ||
        run->micro_count == 0) {
        return nullptr;
    }
    // Bounds slot and temp operands by the function's slot count and the run's temp count;
    // constants pass unchecked, and any other source kind rejects the run.
    const auto source_taken = [&](const ov_vm_micro &m, int k) {
        switch (m.source_kind[k]) {
            case OV_VM_SOURCE_SLOT:
                return m.source[k] < entered->slot_count;
            case OV_VM_SOURCE_CONSTANT:
                return true;
            case OV_VM_SOURCE_TEMP:
                return m.source[k] < OV_VM_RUN_TEMPS;
            default:
                return false;
        }
    };
    for (uint32_t i = 0; i < run->micro_count; ++i) {
        const ov_vm_micro &m = run->micro[i];
        const bool last = i + 1 == run->micro_count;
        switch (m.op) {
            case OV_VM_MICRO_BINARY: {
                // Only the last may return its result itself (OV_VM_MICRO_THEN_RETURN).
                const uint16_t fused = last ? OV_VM_MICRO_THEN_RETURN : 0;
                // The likely kinds only pick the form; the answer here takes every kind.
                constexpr uint16_t kChoices = OV_VM_MICRO_IMMEDIATE | OV_VM_MICRO_NUMBER |
                                              OV_VM_MICRO_INTEGER_HINT | OV_VM_MICRO_NULL_TEST;
                // With three micros, a binary at index 0 or 1 must not carry the return flag and
                // one at index 2 must. Any flag outside kChoices also rejects the run.
                if ((m.flags & ~kChoices) != fused || m.dest >= OV_VM_RUN_TEMPS ||
                    !source_taken(m, 0) || !source_taken(m, 1)) {
                    return nullptr;
                }
                break;
            }
            case OV_VM_MICRO_MEMBER:
                // A member read cannot come last, as it leaves its result in a temp and returns
                // nothing. Its object must come straight from a slot, not from a constant or an
                // earlier temp.
                if (last || m.flags != 0 || m.dest >= OV_VM_RUN_TEMPS ||
                    m.source_kind[0] != OV_VM_SOURCE_SLOT || !source_taken(m, 0)) {
                    return nullptr;
                }
                break;
            case OV_VM_MICRO_RETURN:
                if (!last || m.flags != 0 || !source_taken(m, 0) ||
                    (m.label != OV_VM_LABEL_RETURN && m.label != OV_VM_LABEL_RETURN_TEMP &&
                     m.label != OV_VM_LABEL_RETURN_SLOT)) {
                    return nullptr;
                }
                break;
            default:
                return nullptr;
        }
    }
    return run;
}
