// Regenerating the managed DATABASE block. The block is always the last thing in the source,
// after exactly one empty line, so a second run over its own output changes nothing.
#include "database/tooling/managed_block.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "compiler/compile.h"
#include "runtime/platform/platform.h"

namespace {

constexpr std::string_view kBegin = "&& <ZARNO-AUTO-DATABASE-COMPONENTS-BEGIN>";
constexpr std::string_view kEnd = "&& <ZARNO-AUTO-DATABASE-COMPONENTS-END>";
constexpr char kComment[] = "&& Generated from Database components. Do not edit this block.";

// The diagnostics' first entry as "code: message", or false when the text compiles.
bool compile_error(const std::string &text, std::string *code, std::string *message) {
    ov_diag diagnostics;
    ov_diag_init(&diagnostics);
    ov_compile_unit unit{};
    const bool failed =
        !ov_compile_unit_analyze(&unit, "<slots-with-databases>", text.c_str(), &diagnostics);
    ov_compile_unit_free(&unit);
    if (failed) {
        *code = "ZDB";
        *message = "invalid source";
        if (diagnostics.count > 0) {
            const ov_diag_entry &first = diagnostics.entries[0];
            *code = first.code;
            *message = first.message != nullptr ? first.message : "";
        }
    }
    ov_diag_free(&diagnostics);
    return failed;
}

}  // namespace

bool zarno_database_variables_update_source(const zarno_database_component *components,
                                            size_t component_count, const char *module,
                                            const char *source, size_t source_length,
                                            char **out, size_t *out_length, bool *changed,
                                            char **error) {
    if (error != nullptr) {
        std::free(*error);
        *error = nullptr;
    }
    if (out == nullptr || out_length == nullptr || changed == nullptr || module == nullptr ||
        (source == nullptr && source_length != 0) ||
        (components == nullptr && component_count != 0)) {
        zdb_set_text_error(error, "invalid database-variable synchronization arguments");
        return false;
    }
    *out = nullptr;
    *out_length = 0;
    *changed = false;
    const std::string_view input(source != nullptr ? source : "", source_length);
    std::string text;
    const size_t begin = input.find(kBegin);
    const size_t end = input.find(kEnd, begin == std::string_view::npos ? 0 : begin);
    if (begin == std::string_view::npos) {
        if (end != std::string_view::npos) {
            zdb_set_text_error(error, "slots source has an incomplete database-component block");
            return false;
        }
        text.assign(input);
    } else {
        if (end == std::string_view::npos) {
            zdb_set_text_error(error, "slots source has an incomplete database-component block");
            return false;
        }
        text = zarno_database_join_around_block(input.substr(0, begin),
                                                input.substr(end + kEnd.size()));
    }
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) {
        text.pop_back();
    }
    std::string block;
    for (size_t i = 0; i < component_count; ++i) {
        const zarno_database_component &c = components[i];
        if (c.module != nullptr && ov_ascii_iequal(c.module, module)) {
            block += "PUBLIC ";
            block += c.id != nullptr ? c.id : "";
            block += " AS DATABASE\n";
        }
    }
    if (!block.empty()) {
        if (!text.empty()) {
            text += "\n\n";
        }
        text += kBegin;
        text += '\n';
        text += kComment;
        text += '\n';
        text += block;
        text += kEnd;
        text += '\n';
    }
    std::string code;
    std::string message;
    if (compile_error(text, &code, &message)) {
        zdb_set_text_error(error, "generated database-variable block does not compile: %s: %s",
                           code.c_str(), message.c_str());
        return false;
    }
    char *result = static_cast<char *>(std::malloc(text.size() + 1));
    if (result == nullptr) {
        zdb_set_text_error(error, "cannot allocate database-variable block");
        return false;
    }
    std::memcpy(result, text.data(), text.size() + 1);
    *out = result;
    *out_length = text.size();
    *changed = std::string_view(text) != input;
    return true;
}

std::string zarno_database_join_around_block(std::string_view before, std::string_view after) {
    while (!before.empty() && (before.back() == '\r' || before.back() == '\n')) {
        before.remove_suffix(1);
    }
    while (!after.empty() && (after.front() == '\r' || after.front() == '\n')) {
        after.remove_prefix(1);
    }
    std::string joined(before);
    if (!before.empty() && !after.empty()) {
        joined += "\n\n";
    }
    joined += after;
    return joined;
}
