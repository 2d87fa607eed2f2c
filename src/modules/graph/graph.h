// The graph module's entry points for the interpreter: members and methods of GRAPH values
// (the charts of web forms).
#pragma once

#include <cstdint>

#include "runtime/runtime.h"
#include "runtime/value.h"

struct zarno_graph_error {
    uint32_t size;  // set by zarno_graph_error_init
    uint32_t status;
    char code[16];
    char *message;  // heap, owned by the record
};

zarno_graph_error *zarno_graph_error_init(zarno_graph_error *error);
void zarno_graph_error_free(zarno_graph_error *error);

bool zarno_graph_value_is(const ov_value *value);
[[nodiscard]] bool zarno_graph_get_member(const ov_value *graph, const char *name, ov_value *out,
                                          zarno_graph_error *error);
[[nodiscard]] bool zarno_graph_invoke(ov_execution_context *context, const ov_value *graph,
                                      const char *name, const ov_value *arguments, uint64_t count,
                                      ov_value *out, zarno_graph_error *error);

// The module as the interpreter sees it (graph_module.cpp).
struct ov_vm_module;
extern const ov_vm_module zarno_graph_module;
