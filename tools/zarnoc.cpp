// zarnoc: the build's compiler tool. Turns a Zarno source file into a bytecode
// module (.zbc) through the library's front end, or prints its IR listing.
//
//   zarnoc [-o OUTPUT.zbc] SOURCE.zarno     compile; OUTPUT defaults to SOURCE
//                                           with its extension replaced by .zbc
//   zarnoc --ir SOURCE.zarno                print the IR listing to standard output
//
// Diagnostics of every stage go to standard error with an excerpt of the
// source line. Exit status: 0 compiled, 1 the source has errors or the module
// could not be written, 2 bad usage or an unreadable source.
//
// The product compiles through the library (compiler/compile.h); this tool is
// only how the build, the examples and the tests get their modules.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "compiler/compile.h"
#include "runtime/diag.h"
#include "runtime/platform.h"
#include "vm/bytecode.h"
#include "vm/ir_print.h"

namespace {

void usage(FILE *stream) {
    fputs(
        "usage: zarnoc [-o OUTPUT.zbc] SOURCE.zarno\n"
        "       zarnoc --ir SOURCE.zarno\n",
        stream);
}

// SOURCE with its last extension replaced by ".zbc" (or ".zbc" appended).
std::string default_output(const char *source) {
    std::string path = source;
    size_t slash = path.find_last_of('/');
    size_t dot = path.find_last_of('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash + 1)) {
        path.resize(dot);
    }
    return path + ".zbc";
}

struct options {
    const char *source = nullptr;
    const char *output = nullptr;
    bool listing = false;
};

bool parse_arguments(int argc, char **argv, options *out) {
    for (int i = 1; i < argc; ++i) {
        const char *argument = argv[i];
        if (strcmp(argument, "--ir") == 0) {
            out->listing = true;
        } else if (strcmp(argument, "-o") == 0) {
            if (i + 1 >= argc) {
                fputs("zarnoc: -o needs a file name\n", stderr);
                return false;
            }
            out->output = argv[++i];
        } else if (strcmp(argument, "-h") == 0 || strcmp(argument, "--help") == 0) {
            usage(stdout);
            exit(0);
        } else if (argument[0] == '-' && argument[1] != '\0') {
            fprintf(stderr, "zarnoc: unknown option '%s'\n", argument);
            return false;
        } else if (out->source == nullptr) {
            out->source = argument;
        } else {
            fputs("zarnoc: give one source file\n", stderr);
            return false;
        }
    }
    if (out->source == nullptr) {
        fputs("zarnoc: no source file given\n", stderr);
        return false;
    }
    if (out->listing && out->output != nullptr) {
        fputs("zarnoc: --ir prints a listing and writes no module\n", stderr);
        return false;
    }
    return true;
}

int compile(const options &opts) {
    char *text = ov_read_file(opts.source, nullptr);
    if (text == nullptr) {
        return 2;
    }
    ov_diag diagnostics;
    ov_diag_init(&diagnostics);
    ov_compile_unit unit{};
    bool built = ov_compile_unit_build(&unit, opts.source, text, &diagnostics);
    ov_diag_print_source(&diagnostics, text, stderr);
    int status = built ? 0 : 1;
    if (built && opts.listing) {
        ov_ir_print(unit.module, stdout);
    } else if (built) {
        std::string output = opts.output != nullptr ? opts.output : default_output(opts.source);
        ov_compile_write_plan plan;
        ov_compile_write_plan_init(&plan, unit.model);
        ov_bytecode_error error;
        ov_bytecode_error_init(&error);
        if (!ov_bytecode_write_ir_file(unit.module, output.c_str(), &plan.options, &error)) {
            fprintf(stderr, "zarnoc: cannot write '%s'\n", output.c_str());
            ov_bytecode_error_print(&error, stderr);
            status = 1;
        }
        ov_bytecode_error_free(&error);
        ov_compile_write_plan_free(&plan);
    }
    ov_compile_unit_free(&unit);
    ov_diag_free(&diagnostics);
    free(text);
    return status;
}

}  // namespace

int main(int argc, char **argv) {
    options opts;
    if (!parse_arguments(argc, argv, &opts)) {
        usage(stderr);
        return 2;
    }
    return compile(opts);
}
