// Regenerating both managed blocks of a forms' slots source: the widget variables and the
// DATABASE declarations. The widget-variable writer compiles its result, and slot code may
// already use a database component, so the components are declared in a temporary block
// while it runs and that block is cut out again before the managed block is written.
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "database/tooling/managed_block.h"
#include "forms/form_variables.h"
#include "runtime/platform/platform.h"

namespace {

// Runs one text through three stages. A working copy of the caller's source goes to the
// widget-variable writer, its answer loses any temporary block, and the rest goes to
// zarno_database_variables_update_source, which writes the DATABASE block. Each stage works on its
// own text, and the caller's outputs are filled only when the last stage has succeeded. The
// component list, collected once from the forms, feeds both the temporary block and the managed
// one.
constexpr std::string_view kManagedBegin = "&& <ZARNO-AUTO-DATABASE-COMPONENTS-BEGIN>";
constexpr std::string_view kTempBegin = "&& <ZARNO-TEMP-DATABASE-VARIABLES-BEGIN>";
constexpr std::string_view kTempEnd = "&& <ZARNO-TEMP-DATABASE-VARIABLES-END>";

// A component without a module matches nothing, not even the empty module name.
bool in_module(const zarno_database_component &c, const char *module) {
    return c.module != nullptr && ov_ascii_iequal(c.module, module);
}

}  // namespace

bool zarno_database_update_managed_source(const ov_form *const *forms, size_t form_count,
                                          const char *source, size_t source_length, char **out,
                                          size_t *out_length, bool *changed, char **error) {
    // The old text is freed on entry, so *error must hold null or a heap text when the call is
    // made.
    if (error != nullptr) {
        std::free(*error);
        *error = nullptr;
    }
    if (out == nullptr || out_length == nullptr || changed == nullptr ||
        (forms == nullptr && form_count != 0) || (source == nullptr && source_length != 0)) {
        zdb_set_text_error(error, "invalid managed-source synchronization arguments");
        return false;
    }
    *out = nullptr;
    *out_length = 0;
    *changed = false;
    // Null means that no form has been seen yet, while "" is the name of a form without a module.
    // Such a form next to one naming "main" is therefore a mismatch.
    const char *module = nullptr;
    for (size_t i = 0; i < form_count; ++i) {
        if (forms[i] == nullptr) {
            continue;
        }
        const char *own = ov_form_slots_module(forms[i]);
        own = own != nullptr ? own : "";
        if (module == nullptr) {
            module = own;
        } else if (!ov_ascii_iequal(module, own)) {
            zdb_set_text_error(error,
                               "forms sharing one slots source must declare the same slots module");
            return false;
        }
    }
    module = module != nullptr ? module : "";

    zarno_database_component_list list;
    zarno_database_component_list_init(&list);
    if (!zarno_database_collect_forms(forms, form_count, &list, error)) {
        return false;
    }
    const std::string_view input(source != nullptr ? source : "", source_length);
    std::string working(input);
    bool declared = false;
    // A source that already has the managed begin marker goes to the writer as it stands.
    if (input.find(kManagedBegin) == std::string_view::npos) {
        for (size_t i = 0; i < list.count; ++i) {
            if (!in_module(list.items[i], module)) {
                continue;
            }
            // The opening marker waits for the first matching component, so a module without
            // components gets no empty block.
            if (!declared) {
                // The marker has to start a line of its own: "x" without a line break becomes "x",
                // an empty line, then the marker.
                if (!working.empty() && working.back() != '\n') {
                    working += '\n';
                }
                working += '\n';
                working += kTempBegin;
                working += '\n';
                declared = true;
            }
            working += "PUBLIC ";
            working += list.items[i].id;
            working += " AS DATABASE\n";
        }
        if (declared) {
            working += kTempEnd;
            working += '\n';
        }
    }

    char *variables = nullptr;
    uint64_t variables_length = 0;
    char *message = nullptr;
    if (!ov_form_variables_update_source(forms, form_count, working.data(), working.size(),
                                         &variables, &variables_length, nullptr, &message)) {
        // Passed through "%s" so that a percent sign in the message is not read as a format.
        zdb_set_text_error(error, "%s",
                           message != nullptr ? message : "cannot update widget variables");
        std::free(message);
        zarno_database_component_list_free(&list);
        return false;
    }
    std::free(message);
    std::string text(variables, variables_length);
    std::free(variables);

    // Searched for in the writer's answer, since the offsets in the working copy need not hold
    // there.
    const size_t temp_begin = text.find(kTempBegin);
    if (temp_begin != std::string::npos) {
        const size_t temp_end = text.find(kTempEnd, temp_begin);
        if (temp_end == std::string::npos) {
            zdb_set_text_error(error, "cannot remove temporary DATABASE declarations");
            zarno_database_component_list_free(&list);
            return false;
        }
        // Every line break around the temporary block goes: the widget-variable block that
        // followed it would otherwise keep an extra empty line that the next run removes.
        std::string joined = zarno_database_join_around_block(
            std::string_view(text.data(), temp_begin),
            std::string_view(text).substr(temp_end + kTempEnd.size()));
        // The joined text was built from views into text, so text may change only now.
        text.swap(joined);
    }

    char *result = nullptr;
    size_t result_length = 0;
    // Tells only whether this last stage changed something. The widget stage may have changed the
    // source before it, so *changed is worked out against the caller's input instead.
    bool block_changed = false;
    const bool ok = zarno_database_variables_update_source(list.items, list.count, module,
                                                           text.data(), text.size(), &result,
                                                           &result_length, &block_changed, error);
    // The call above reads list.items, so the list is freed after it and before the result is
    // judged, which covers both outcomes.
    zarno_database_component_list_free(&list);
    if (!ok) {
        return false;
    }
    *out = result;
    *out_length = result_length;
    *changed = std::string_view(result, result_length) != input;
    return true;
}
