// The runtime's inside as the virtual machine sees it: the one header through which the VM,
// and no other library, reaches past the runtime's public interface.
//
// Why it exists: the dispatch loop does per instruction what the runtime does per call. It
// takes frame cells from a session's free list and gives them back, builds and drops objects by
// the million and reads ARRAY and MAP entries in place; a call into the runtime for each of
// those would cost more than the work itself, so the loop inlines the runtime's own bookkeeping
// (runtime/tracking_inline.h) over the runtime and node records (runtime/runtime_internal.h).
//
// What it promises: the VM may use, inline, exactly what the runtime's own files use there:
// - the id, allocation and byte counters of a runtime (ov_runtime_count_ids,
//   ov_runtime_ids_at_hand, ov_runtime_count_new_cells / _cell, next_object_id, live_cells,
//   tracked_bytes, peak_tracked_bytes, collection_requested and the OV_RUNTIME_TRACE flag);
// - tracking and untracking of cells (ov_runtime_track_cell, ov_runtime_untrack_cell,
//   ov_runtime_unlink_node over tracked_head);
// - the MAP index lookup behind a lent read (ov_map_find_position).
// Each keeps the runtime's invariants (runtime/runtime_internal.h) exactly as the runtime's
// call for the same thing would; anything else of the runtime the VM reaches through
// runtime/runtime.h and runtime/value.h. A change to these records or helpers is a change to
// the VM's hot paths as well: measure it there (bench/callgrind_counts).
//
// Only for: zarno_vm
#pragma once

#include "runtime/runtime_internal.h"
#include "runtime/tracking_inline.h"
