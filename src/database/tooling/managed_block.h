// The managed block of DATABASE declarations at the end of a forms' slots source: one
// "PUBLIC <id> AS DATABASE" line per component of the module, so slot routines can use each
// component as a public variable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "database/tooling/component_list.h"

// The source with its managed block reflecting the components whose module equals `module`
// (ASCII case-insensitive), checked by compiling the result. *out is a new heap text owned by
// the caller; *changed tells whether it differs from the input. False with a heap text in
// *error.
[[nodiscard]] bool zarno_database_variables_update_source(
    const zarno_database_component *components, size_t component_count, const char *module,
    const char *source, size_t source_length, char **out, size_t *out_length, bool *changed,
    char **error);

// Regenerates both managed blocks of the slots source that the forms share: the widget
// variables and the DATABASE declarations of the forms' components. All forms must name the
// same slots module. Outputs and error as above.
[[nodiscard]] bool zarno_database_update_managed_source(const ov_form *const *forms,
                                                        size_t form_count, const char *source,
                                                        size_t source_length, char **out,
                                                        size_t *out_length, bool *changed,
                                                        char **error);

// What is left when a block is cut out of a source: the text before it without its trailing
// line breaks and the text after it without its leading ones, joined by one empty line when
// both remain. A second cut over the result therefore changes nothing.
std::string zarno_database_join_around_block(std::string_view before, std::string_view after);
