// The form description loader: a .zform document (JSON) checked against the GUI schema and the
// form rules and built into the form model.
//
// A document is one JSON object holding the form keys ("formatVersion", "name", "slotsModule")
// beside the keys of the root control, which must be a Window:
//
//   key           value
//   id            identifier, unique in the form ignoring ASCII case
//   type          control type name, matched ignoring ASCII case
//   properties    optional object: exact schema property names to values of their type
//   events        optional object: exact schema event names to a slot name (required, in the
//                 form's slots module) or {"module", "slot", "optional"}
//   children      optional array of controls the type may hold
//
// The model stores what is written and nothing else: schema defaults stay with the schema.
#pragma once

#include <cstdint>

#include "forms/form.h"
#include "forms/form_error.h"
#include "forms/form_limits.h"

// A new form, or NULL with the first failure recorded (the record is cleared first). `origin`
// names the input in messages and becomes the form's origin ("<memory>" when NULL); `limits`
// NULL means the defaults. The bytes are only read. The caller frees the form with
// ov_form_free.
[[nodiscard]] ov_form *ov_form_load_memory(const char *origin, const uint8_t *data, uint64_t length,
                                           const OVFormLimits *limits, ov_form_error *error);
// Reads the file under max_input_bytes and loads it with the path as origin.
[[nodiscard]] ov_form *ov_form_load_file(const char *path, const OVFormLimits *limits,
                                         ov_form_error *error);
