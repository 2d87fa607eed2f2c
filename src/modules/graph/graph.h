// The graph module: GRAPH values, the charts of web forms.
//
// The web form runtime creates one GRAPH value per Graph control (zarno_graph_create) and sends
// its snapshot MAP to the browser; scripts read its members and call its methods through the
// interpreter and through Graph control MAPs. Every successful change raises the revision, the
// number by which the browser knows that its copy is stale.
#pragma once

#include <cstdint>

#include "runtime/runtime.h"
#include "runtime/value.h"

inline constexpr uint32_t ZARNO_GRAPH_ABI_VERSION = 0x00010001u;

enum zarno_graph_status : uint32_t {
    ZARNO_GRAPH_OK = 0,
    ZARNO_GRAPH_INVALID_ARGUMENT = 1,
    ZARNO_GRAPH_TYPE_ERROR = 2,
    ZARNO_GRAPH_NOT_FOUND = 3,
    ZARNO_GRAPH_LIMIT_EXCEEDED = 4,  // named, never reported
    ZARNO_GRAPH_OUT_OF_MEMORY = 5,
    ZARNO_GRAPH_RUNTIME_ERROR = 6,
};

struct zarno_graph_error {
    uint32_t size;  // set by zarno_graph_error_init
    uint32_t status;
    char code[16];
    char *message;  // heap, owned by the record
};

// Filled by the caller; the texts are lent for the call and copied by creation.
struct zarno_graph_spec {
    uint32_t size;
    const char *id;  // required, not empty
    const char *type;
    const char *title;
    const char *x_axis_title;
    const char *y_axis_title;
    const char *palette;
    const char *empty_text;
    uint8_t show_legend;
    uint8_t show_grid;
    uint8_t animation;
    uint8_t smooth;
    uint8_t stacked;
    double line_width;    // above 0, at most 20
    uint32_t max_points;  // 1 to 100,000
};

uint32_t zarno_graph_abi_version(void);
bool zarno_graph_abi_is_compatible(uint32_t abi);

zarno_graph_error *zarno_graph_error_init(zarno_graph_error *error);
void zarno_graph_error_free(zarno_graph_error *error);
// "ok" ... "runtime_error"; "unknown" for any other number.
const char *zarno_graph_status_name(uint32_t status);

// The defaults: type "line", palette "theme", empty text "No data", legend, grid and animation
// on, line width 2, 1000 points.
zarno_graph_spec *zarno_graph_spec_init(zarno_graph_spec *spec);

// A NATIVE_RESOURCE of type "zarno.graph" whose payload this thread may reach now.
bool zarno_graph_value_is(const ov_value *value);

// A new GRAPH value (one reference for the caller) in the context entered on the runtime's
// owner thread, or the NULL value with the error filled.
[[nodiscard]] ov_value zarno_graph_create(ov_execution_context *context,
                                          const zarno_graph_spec *spec, zarno_graph_error *error);
// The MAP the browser draws from (one reference in *out); its ARRAYs are the graph's own.
[[nodiscard]] bool zarno_graph_snapshot(const ov_value *graph, ov_value *out,
                                        zarno_graph_error *error);

// A member's value (one reference in *out) by name, ASCII case-insensitively.
[[nodiscard]] bool zarno_graph_get_member(const ov_value *graph, const char *name, ov_value *out,
                                          zarno_graph_error *error);
// A method by name, ASCII case-insensitively, with lent arguments. *out is NULL except for
// RemoveSeries and Snapshot. The context is not used.
[[nodiscard]] bool zarno_graph_invoke(ov_execution_context *context, const ov_value *graph,
                                      const char *name, const ov_value *arguments, uint64_t count,
                                      ov_value *out, zarno_graph_error *error);

// Stores `value` under a text key (NULL: the empty key), taking over its reference in every
// case; false when the key cannot be made.
[[nodiscard]] bool zg_map_set(ov_value *map, const char *key, ov_value value);

// The module as the interpreter sees it (graph_module.cpp).
struct ov_vm_module;
extern const ov_vm_module zarno_graph_module;
