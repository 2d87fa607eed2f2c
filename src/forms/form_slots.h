// Slot binding: every event binding of a form checked against the source of its slots module,
// compiled with the front end. A slot is an exported FUNCTION or PROCEDURE with exactly the
// parameters (sender, event, form); each event records whether it is bound, the routine's kind
// and its parameter count, and a form whose required events are all bound is marked
// slots_bound, which writing a resource requires and the event dispatcher relies on.
//
// Binding may be repeated: each run clears an event's result before checking it. When the
// source does not compile or names another module, the form is left as it was.
#pragma once

#include <cstdint>

#include "forms/form.h"
#include "forms/form_error.h"

// True when every required event is bound; the error record is cleared first. `source_name`
// names the source in the compiler's diagnostics ("<slots>" when NULL); the source is copied.
[[nodiscard]] bool ov_form_bind_slots_memory(ov_form *form, const char *source_name,
                                             const char *source, uint64_t length,
                                             ov_form_error *error);
// Reads the file (at most 16 MiB) and binds with the path as source name.
[[nodiscard]] bool ov_form_bind_slots_file(ov_form *form, const char *path, ov_form_error *error);
