// Graph controls: a MAP whose member "__ZarnoGraphValue" holds the GRAPH it shows. Every
// member and method is the graph module's, so a Graph control never answers "not mine".
#pragma once

#include "forms/controls/form_control.h"

[[nodiscard]] int zarno_graph_control_get_member(const ov_value *map, const char *name,
                                                 ov_value *out, zarno_form_control_error *error);
[[nodiscard]] int zarno_graph_control_invoke(const ov_value *map, const char *name,
                                             const ov_value *arguments, uint64_t count,
                                             ov_value *out, zarno_form_control_error *error);
