// zarnoc form: the form compiler's commands.
//
//   zarnoc form -o OUT.zres FORM.zform SLOTS.zarno   compile a form description whose events
//                                                    bind to the slots source
//   zarnoc form --info RES.zres                      summary of a compiled form
//   zarnoc form --disasm RES.zres                    full listing of a compiled form
//   zarnoc form --vars SLOTS.zarno FORM.zform...     regenerate the widget-variable block of a
//                                                    slots source; the file (for a link, the
//                                                    file it names) is replaced atomically, and
//                                                    only when it changes
//
// Form errors print through the form error printer. Exit status: 0 done, 1 a form, resource or
// source was refused or could not be written, 2 bad usage or an unreadable input.
#include "zarnoc_form.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <initializer_list>
#include <vector>

#include "forms/form_limits.h"
#include "forms/form_load.h"
#include "forms/form_resource.h"
#include "forms/form_resource_write.h"
#include "forms/form_slots.h"
#include "forms/form_variables.h"
#include "runtime/platform/platform.h"

namespace {

void form_usage() {
    fputs(
        "usage: zarnoc form -o OUT.zres FORM.zform SLOTS.zarno\n"
        "       zarnoc form --info RES.zres\n"
        "       zarnoc form --disasm RES.zres\n"
        "       zarnoc form --vars SLOTS.zarno FORM.zform...\n",
        stderr);
}

// Prints the record's error and frees it; 1.
int failed(ov_form_error *error) {
    ov_form_error_print(error, stderr);
    ov_form_error_free(error);
    return 1;
}

// True when every input can be read; otherwise says which cannot.
bool readable(std::initializer_list<const char *> paths) {
    for (const char *path : paths) {
        if (access(path, R_OK) != 0) {
            fprintf(stderr, "zarnoc: cannot read '%s': %s\n", path, strerror(errno));
            return false;
        }
    }
    return true;
}

int compile_form(const char *output, const char *form_path, const char *slots_path) {
    ov_form_error error;
    ov_form_error_init(&error);
    if (!ov_form_compile_files(form_path, slots_path, output, nullptr, &error)) {
        return failed(&error);
    }
    return 0;
}

int print_resource(const char *path, void (*print)(const ov_form_resource *, FILE *)) {
    ov_form_error error;
    ov_form_error_init(&error);
    ov_form_resource *resource = ov_form_resource_open(path, nullptr, &error);
    if (resource == nullptr) {
        return failed(&error);
    }
    print(resource, stdout);
    ov_form_resource_close(resource);
    return 0;
}

int update_variables(const char *slots_path, const std::vector<const char *> &form_paths) {
    ov_form_error error;
    ov_form_error_init(&error);
    std::vector<ov_form *> forms;
    int status = 0;
    for (const char *path : form_paths) {
        ov_form *form = ov_form_load_file(path, nullptr, &error);
        if (form == nullptr) {
            status = failed(&error);
            break;
        }
        forms.push_back(form);
    }
    OVFormLimits limits;
    ov_form_limits_init(&limits);
    uint64_t length = 0;
    char *source = status == 0 ? ov_form_read_file(slots_path, &length, &limits, &error) : nullptr;
    if (status == 0 && source == nullptr) {
        status = failed(&error);
    }
    if (status == 0) {
        char *text = nullptr;
        uint64_t text_length = 0;
        bool changed = false;
        char *message = nullptr;
        if (!ov_form_variables_update_source(forms.data(), forms.size(), source, length, &text,
                                             &text_length, &changed, &message)) {
            fprintf(stderr, "zarnoc: cannot update the widget variables of '%s': %s\n", slots_path,
                    message != nullptr ? message : "out of memory");
            status = 1;
        } else if (changed &&
                   !zarno_forms_replace_file(slots_path, reinterpret_cast<const uint8_t *>(text),
                                             text_length, &error)) {
            status = failed(&error);
        } else {
            printf("%s: widget variables %s\n", slots_path, changed ? "updated" : "unchanged");
        }
        free(text);
        free(message);
    }
    free(source);
    for (ov_form *form : forms) {
        ov_form_free(form);
    }
    return status;
}

}  // namespace

bool zarnoc_form_compile_for_bundle(const char *form_path,
                                    const std::vector<zarnoc_module_source> &sources,
                                    const char *output, std::string *name,
                                    std::string *slots_module) {
    ov_form_error error;
    ov_form_error_init(&error);
    ov_form *form = ov_form_load_file(form_path, nullptr, &error);
    if (form == nullptr) {
        fprintf(stderr, "zarnoc: cannot load the form '%s'\n", form_path);
        failed(&error);
        return false;
    }
    const zarnoc_module_source *slots = nullptr;
    for (const zarnoc_module_source &source : sources) {
        if (ov_ascii_iequal(source.module.c_str(), ov_form_slots_module(form))) {
            slots = &source;
            break;
        }
    }
    bool compiled = false;
    if (slots == nullptr) {
        fprintf(stderr, "zarnoc: no source of the bundle is the slots module '%s' of '%s'\n",
                ov_form_slots_module(form), form_path);
    } else if (!ov_form_bind_slots_file(form, slots->path.c_str(), &error) ||
               !ov_form_write_resource(form, output, &error)) {
        fprintf(stderr, "zarnoc: cannot compile the form '%s'\n", form_path);
        failed(&error);
    } else {
        *name = ov_form_name(form);
        *slots_module = ov_form_slots_module(form);
        compiled = true;
    }
    ov_form_error_free(&error);
    ov_form_free(form);
    return compiled;
}

int zarnoc_form_command(int argc, char **argv) {
    // argv[0] is zarnoc, argv[1] "form".
    if (argc == 4 && strcmp(argv[2], "--info") == 0) {
        return readable({argv[3]}) ? print_resource(argv[3], ov_form_resource_info) : 2;
    }
    if (argc == 4 && strcmp(argv[2], "--disasm") == 0) {
        return readable({argv[3]}) ? print_resource(argv[3], ov_form_resource_disassemble) : 2;
    }
    if (argc >= 5 && strcmp(argv[2], "--vars") == 0) {
        const std::vector<const char *> forms(argv + 4, argv + argc);
        for (const char *form : forms) {
            if (!readable({form})) {
                return 2;
            }
        }
        return readable({argv[3]}) ? update_variables(argv[3], forms) : 2;
    }
    if (argc == 6 && strcmp(argv[2], "-o") == 0) {
        return readable({argv[4], argv[5]}) ? compile_form(argv[3], argv[4], argv[5]) : 2;
    }
    form_usage();
    return 2;
}
