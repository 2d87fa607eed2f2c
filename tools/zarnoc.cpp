// zarnoc: the build's compiler tool. Turns a Zarno source file into a bytecode
// module (.zbc) through the library's front end, prints its IR listing, or
// compiles a few sources into a console application bundle (.zapp).
//
//   zarnoc [-o OUTPUT.zbc] SOURCE.zarno     compile; OUTPUT defaults to SOURCE
//                                           with its extension replaced by .zbc
//   zarnoc --ir SOURCE.zarno                print the IR listing to standard output
//   zarnoc --version                        the toolchain version and the formats it writes
//   zarnoc bundle -o APP.zapp [--name NAME] [--version X.Y.Z] MAIN.zarno [MORE.zarno ...]
//                                           a console bundle whose entry is Main of
//                                           the first source's module; NAME defaults
//                                           to that module's name, the version to
//                                           its MODULE version (else 0.0.0)
//   zarnoc bundle --kind web-gui --web-entry PAGE.html --web-runtime SCRIPT.js
//          [--web-style STYLE.css] [--web-asset [PATH=]FILE ...]
//          [--web-bridge MODULE::ROUTINE] -o APP.zapp MAIN.zarno [MORE.zarno ...]
//                                           a web-gui bundle; each web file goes to
//                                           resources/web/ under its file name (or
//                                           PATH), the bridge routine gets the page's
//                                           messages
//   zarnoc bundle --kind gui|web-gui --form FORM.zform [--form FORM.zform ...] [web options]
//          -o APP.zapp MAIN.zarno [MORE.zarno ...]
//                                           forms compiled against their slots sources
//                                           (the source whose module the form names) go
//                                           to resources/web/forms/<form name>.zres; the
//                                           first is the main form. A gui bundle also
//                                           carries its GUI descriptor and targets this
//                                           host's system
//   zarnoc form ...                         the form compiler (zarnoc_form.cpp)
//
// Diagnostics of every stage go to standard error with an excerpt of the
// source line. Exit status: 0 compiled, 1 a source has errors or the module or
// bundle could not be written, 2 bad usage or an unreadable source.
//
// The product compiles through the library (compiler/compile.h); this tool is
// only how the build, the examples and the tests get their modules.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cli/cli_texts.h"
#include "compiler/compile.h"
#include "host/bundle.h"
#include "runtime/diag.h"
#include "runtime/platform/platform.h"
#include "vm/bytecode.h"
#include "vm/ir_print.h"
#include "zarnoc_form.h"

namespace {

void usage(FILE *stream) {
    fputs(
        "usage: zarnoc [-o OUTPUT.zbc] SOURCE.zarno\n"
        "       zarnoc --ir SOURCE.zarno\n"
        "       zarnoc --version | --help\n"
        "       zarnoc bundle -o APP.zapp [--name NAME] [--version X.Y.Z] MAIN.zarno "
        "[MORE.zarno ...]\n"
        "       zarnoc bundle --kind web-gui --web-entry PAGE.html --web-runtime SCRIPT.js\n"
        "              [--web-style STYLE.css] [--web-asset [PATH=]FILE ...]\n"
        "              [--web-bridge MODULE::ROUTINE] -o APP.zapp MAIN.zarno [MORE.zarno ...]\n"
        "       zarnoc bundle --kind gui|web-gui --form FORM.zform ... -o APP.zapp MAIN.zarno ...\n"
        "       zarnoc form -o OUT.zres FORM.zform SLOTS.zarno\n"
        "       zarnoc form --info|--disasm RES.zres\n"
        "       zarnoc form --vars SLOTS.zarno FORM.zform...\n",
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
    std::vector<const char *> sources;
    const char *output = nullptr;
    const char *name = nullptr;
    const char *version = nullptr;
    bool listing = false;
    bool bundle = false;
    const char *kind = nullptr;  // "console" when not given
    const char *web_entry = nullptr;
    const char *web_runtime = nullptr;
    const char *web_style = nullptr;
    std::vector<const char *> web_assets;
    std::vector<const char *> forms;
    std::string bridge_module;
    std::string bridge_routine;
};

// Options of a bundle that take a value: the field each fills.
struct bundle_option {
    const char *name;
    const char *options::*field;
};

constexpr bundle_option kBundleOptions[] = {
    {"--name", &options::name},
    {"--version", &options::version},
    {"--kind", &options::kind},
    {"--web-entry", &options::web_entry},
    {"--web-runtime", &options::web_runtime},
    {"--web-style", &options::web_style},
};

// The value after option `argv[*i]`, or null after reporting it missing.
const char *option_value(int argc, char **argv, int *i) {
    if (*i + 1 >= argc) {
        fprintf(stderr, "zarnoc: %s needs a value\n", argv[*i]);
        return nullptr;
    }
    return argv[++*i];
}

// True when argv[*i] is a bundle option with a value; *taken false when the value was
// missing or malformed (reported).
bool bundle_value(int argc, char **argv, int *i, options *out, bool *taken) {
    const char *argument = argv[*i];
    *taken = false;
    for (const bundle_option &option : kBundleOptions) {
        if (strcmp(argument, option.name) == 0) {
            *taken = (out->*option.field = option_value(argc, argv, i)) != nullptr;
            return true;
        }
    }
    if (strcmp(argument, "--web-asset") == 0) {
        const char *value = option_value(argc, argv, i);
        if (value != nullptr) {
            out->web_assets.push_back(value);
            *taken = true;
        }
        return true;
    }
    if (strcmp(argument, "--form") == 0) {
        const char *value = option_value(argc, argv, i);
        if (value != nullptr) {
            out->forms.push_back(value);
            *taken = true;
        }
        return true;
    }
    if (strcmp(argument, "--web-bridge") == 0) {
        const char *value = option_value(argc, argv, i);
        const char *separator = value != nullptr ? strstr(value, "::") : nullptr;
        if (separator == nullptr || separator == value || separator[2] == '\0') {
            if (value != nullptr)
                fprintf(stderr, "zarnoc: --web-bridge needs MODULE::ROUTINE, not '%s'\n", value);
            return true;
        }
        out->bridge_module.assign(value, static_cast<size_t>(separator - value));
        out->bridge_routine = separator + 2;
        *taken = true;
        return true;
    }
    return false;
}

bool parse_arguments(int argc, char **argv, options *out) {
    bool taken = false;
    int first = 1;
    if (argc > 1 && strcmp(argv[1], "bundle") == 0) {
        out->bundle = true;
        first = 2;
    }
    for (int i = first; i < argc; ++i) {
        const char *argument = argv[i];
        if (strcmp(argument, "--ir") == 0 && !out->bundle) {
            out->listing = true;
        } else if (strcmp(argument, "-o") == 0) {
            if ((out->output = option_value(argc, argv, &i)) == nullptr) {
                return false;
            }
        } else if (out->bundle && bundle_value(argc, argv, &i, out, &taken)) {
            if (!taken) {
                return false;
            }
        } else if (strcmp(argument, "-h") == 0 || strcmp(argument, "--help") == 0) {
            usage(stdout);
            exit(0);
        } else if (strcmp(argument, "--version") == 0) {
            // zarnoc compiles with the library zarnovm runs, so it carries the host's version;
            // in a bundle command --version is the application's and is read above.
            printf("zarnoc %s (bytecode format %u.%u, VM ABI %u.%u)\n", ZARNOVM_VERSION,
                   ZARNOVM_BYTECODE_FORMAT.major, ZARNOVM_BYTECODE_FORMAT.minor,
                   ZARNOVM_VM_ABI.major, ZARNOVM_VM_ABI.minor);
            exit(0);
        } else if (argument[0] == '-' && argument[1] != '\0') {
            fprintf(stderr, "zarnoc: unknown option '%s'\n", argument);
            return false;
        } else {
            out->sources.push_back(argument);
        }
    }
    if (out->sources.empty()) {
        fputs("zarnoc: no source file given\n", stderr);
        return false;
    }
    if (!out->bundle && out->sources.size() > 1) {
        fputs("zarnoc: give one source file (several make a bundle: zarnoc bundle ...)\n", stderr);
        return false;
    }
    if (out->listing && out->output != nullptr) {
        fputs("zarnoc: --ir prints a listing and writes no module\n", stderr);
        return false;
    }
    if (out->bundle && out->output == nullptr) {
        fputs("zarnoc: bundle needs -o APP.zapp\n", stderr);
        return false;
    }
    const bool web = out->kind != nullptr && strcmp(out->kind, "web-gui") == 0;
    const bool gui = out->kind != nullptr && strcmp(out->kind, "gui") == 0;
    if (out->kind != nullptr && !web && !gui && strcmp(out->kind, "console") != 0) {
        fprintf(stderr, "zarnoc: --kind is console, gui or web-gui, not '%s'\n", out->kind);
        return false;
    }
    if (!out->forms.empty() && !web && !gui) {
        fputs("zarnoc: --form needs --kind gui or web-gui\n", stderr);
        return false;
    }
    if (gui && out->forms.empty()) {
        fputs("zarnoc: a gui bundle needs its main form: --form FORM.zform\n", stderr);
        return false;
    }
    const bool web_given = out->web_entry != nullptr || out->web_runtime != nullptr ||
                           out->web_style != nullptr || !out->web_assets.empty() ||
                           !out->bridge_module.empty();
    if (web_given && !web) {
        fputs("zarnoc: the --web- options need --kind web-gui\n", stderr);
        return false;
    }
    if (web && (out->web_entry == nullptr || out->web_runtime == nullptr)) {
        fputs("zarnoc: a web-gui bundle needs --web-entry and --web-runtime\n", stderr);
        return false;
    }
    return true;
}

// One source compiled through the library, diagnostics printed with excerpts.
class compilation {
public:
    compilation() { ov_diag_init(&diagnostics_); }
    ~compilation() {
        ov_compile_unit_free(&unit_);
        ov_diag_free(&diagnostics_);
        free(text_);
    }
    compilation(const compilation &) = delete;
    compilation &operator=(const compilation &) = delete;

    // 0 compiled, 1 errors in the source, 2 unreadable.
    int run(const char *path) {
        text_ = ov_read_file(path, nullptr);
        if (text_ == nullptr) {
            return 2;
        }
        bool built = ov_compile_unit_build(&unit_, path, text_, &diagnostics_);
        ov_diag_print_source(&diagnostics_, text_, stderr);
        return built ? 0 : 1;
    }

    // Writes the module with the write options of its semantic model.
    bool write(const char *path) const {
        ov_compile_write_plan plan;
        ov_compile_write_plan_init(&plan, unit_.model);
        ov_bytecode_error error;
        ov_bytecode_error_init(&error);
        bool written = ov_bytecode_write_ir_file(unit_.module, path, &plan.options, &error);
        if (!written) {
            fprintf(stderr, "zarnoc: cannot write '%s'\n", path);
            ov_bytecode_error_print(&error, stderr);
        }
        ov_bytecode_error_free(&error);
        ov_compile_write_plan_free(&plan);
        return written;
    }

    const ov_compile_unit &unit() const { return unit_; }

private:
    char *text_ = nullptr;
    ov_diag diagnostics_;
    ov_compile_unit unit_{};
};

int compile_one(const options &opts) {
    compilation source;
    int status = source.run(opts.sources[0]);
    if (status != 0) {
        return status;
    }
    if (opts.listing) {
        ov_ir_print(source.unit().module, stdout);
        return 0;
    }
    std::string output = opts.output != nullptr ? opts.output : default_output(opts.sources[0]);
    return source.write(output.c_str()) ? 0 : 1;
}

// The module name the writer gives a compiled source: its MODULE name, else
// the one formed from the source path.
std::string module_name_of(const compilation &source, const char *path) {
    const char *declared = ov_semantic_module_name(source.unit().model);
    if (declared != nullptr && declared[0] != '\0') {
        return declared;
    }
    char *formed = default_module_name(path);
    std::string name = formed;
    free(formed);
    return name;
}

// A private directory for the modules on their way into the bundle, removed
// with what it holds when the bundle is made (or not).
class scratch_directory {
public:
    scratch_directory() {
        const char *base = getenv("TMPDIR");
        std::string pattern =
            std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/zarnoc.XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (mkdtemp(buffer.data()) != nullptr) {
            path_ = buffer.data();
        }
    }
    ~scratch_directory() {
        for (const std::string &file : files_) {
            unlink(file.c_str());
        }
        if (!path_.empty()) {
            rmdir(path_.c_str());
        }
    }
    scratch_directory(const scratch_directory &) = delete;
    scratch_directory &operator=(const scratch_directory &) = delete;

    bool ok() const { return !path_.empty(); }
    std::string file(size_t index) { return named("module" + std::to_string(index) + ".zbc"); }
    std::string named(const std::string &name) {
        files_.push_back(path_ + "/" + name);
        return files_.back();
    }

private:
    std::string path_;
    std::vector<std::string> files_;
};

// "resources/web/" and the file's name, or PATH of "PATH=FILE"; the source file in *source.
std::string web_resource_path(const char *argument, std::string *source) {
    const char *equals = strchr(argument, '=');
    if (equals != nullptr) {
        *source = equals + 1;
        return "resources/web/" + std::string(argument, static_cast<size_t>(equals - argument));
    }
    *source = argument;
    const char *slash = strrchr(argument, '/');
    return std::string("resources/web/") + (slash != nullptr ? slash + 1 : argument);
}

// The files of a bundle's resources: where each comes from and its entry path.
struct resource_list {
    std::vector<std::string> sources;
    std::vector<std::string> paths;  // "resources/..."

    void add(const std::string &source, const std::string &path) {
        sources.push_back(source);
        paths.push_back(path);
    }
};

// The descriptor a gui bundle carries, repeating its metadata line by line as the bundle
// reader checks it.
bool write_gui_descriptor(const std::string &path, const ov_bundle_create_options &create,
                          const std::string &slots_module) {
    FILE *file = fopen(path.c_str(), "w");
    if (file == nullptr) {
        perror("zarnoc: cannot write the GUI descriptor");
        return false;
    }
    fprintf(file,
            "ORVEL-GUI-APPLICATION 1.0\napplication=%s\nversion=%s\nmain-form=%s\n"
            "slots-module=%s\nbackend=%s\nheadless-fallback=%s\ntrace-events=%s\n",
            create.application_name, create.application_version, create.gui_main_form,
            slots_module.c_str(), create.gui_backend,
            create.gui_headless_fallback ? "true" : "false",
            create.gui_trace_events ? "true" : "false");
    if (fclose(file) != 0) {
        perror("zarnoc: cannot write the GUI descriptor");
        return false;
    }
    return true;
}

int make_bundle(const options &opts) {
    scratch_directory scratch;
    if (!scratch.ok()) {
        perror("zarnoc: cannot make a scratch directory");
        return 1;
    }
    std::vector<std::string> module_paths;
    std::vector<zarnoc_module_source> module_sources;
    std::string entry_module;
    std::string entry_version = "0.0.0";
    int status = 0;
    for (size_t i = 0; i < opts.sources.size(); ++i) {
        compilation source;
        int compiled = source.run(opts.sources[i]);
        if (compiled != 0) {
            status = compiled > status ? compiled : status;
            continue;
        }
        module_sources.push_back({module_name_of(source, opts.sources[i]), opts.sources[i]});
        if (i == 0) {
            entry_module = module_sources.back().module;
            const char *version = ov_semantic_module_version(source.unit().model);
            if (version != nullptr && version[0] != '\0') {
                entry_version = version;
            }
        }
        module_paths.push_back(scratch.file(i));
        if (!source.write(module_paths.back().c_str())) {
            status = 1;
        }
    }
    if (status != 0) {
        return status;
    }
    std::vector<ov_bundle_module_spec> modules(module_paths.size());
    for (size_t i = 0; i < module_paths.size(); ++i) {
        modules[i].size = sizeof(ov_bundle_module_spec);
        modules[i].path = module_paths[i].c_str();
    }
    ov_bundle_create_options create;
    ov_bundle_create_options_init(&create);
    create.application_name = opts.name != nullptr ? opts.name : entry_module.c_str();
    create.application_version = opts.version != nullptr ? opts.version : entry_version.c_str();
    create.entry_module = entry_module.c_str();
    // A bundle of bytecode alone runs on any host.
    create.target_os = "portable";
    create.target_arch = "any";
    create.modules = modules.data();
    create.module_count = modules.size();
    const bool web = opts.kind != nullptr && strcmp(opts.kind, "web-gui") == 0;
    const bool gui = opts.kind != nullptr && strcmp(opts.kind, "gui") == 0;
    // Web files: the entry, the runtime and the style are resources like any asset.
    resource_list resources;
    if (web) {
        std::vector<const char *> files = {opts.web_entry, opts.web_runtime};
        if (opts.web_style != nullptr)
            files.push_back(opts.web_style);
        files.insert(files.end(), opts.web_assets.begin(), opts.web_assets.end());
        for (const char *file : files) {
            std::string source;
            std::string path = web_resource_path(file, &source);
            resources.add(source, path);
        }
    }
    // Forms: each compiled against its slots source; the first is the main form.
    std::string main_form, main_resource, slots_module;
    for (size_t i = 0; i < opts.forms.size(); ++i) {
        const std::string output = scratch.named("form" + std::to_string(i) + ".zres");
        std::string name, slots;
        if (!zarnoc_form_compile_for_bundle(opts.forms[i], module_sources, output.c_str(), &name,
                                            &slots)) {
            return 1;
        }
        resources.add(output, "resources/web/forms/" + name + ".zres");
        if (i == 0) {
            main_form = name;
            main_resource = resources.paths.back();
            slots_module = slots;
        }
    }
    if (web) {
        create.application_kind = "web-gui";
        create.web_entry_resource = resources.paths[0].c_str();
        create.web_runtime_resource = resources.paths[1].c_str();
        create.web_style_resource =
            opts.web_style != nullptr ? resources.paths[2].c_str() : nullptr;
        create.web_bridge_module = opts.bridge_module.c_str();
        create.web_bridge_routine = opts.bridge_routine.c_str();
        if (!opts.forms.empty()) {
            create.web_main_form = main_form.c_str();
            create.web_main_resource = main_resource.c_str();
            create.web_slots_module = slots_module.c_str();
            create.web_form_bridge_version = "1.0";
        }
    }
    if (gui) {
        if (strpbrk(create.application_name, "\r\n") != nullptr) {
            fputs("zarnoc: the name of a gui bundle cannot hold a line break\n", stderr);
            return 2;
        }
        // Native GUI bundles run only where their target matches: this host's.
        create.application_kind = "gui";
        create.target_os = ov_platform_os_id();
        create.target_arch = ov_platform_arch_name();
        create.gui_main_form = main_form.c_str();
        create.gui_main_resource = main_resource.c_str();
        create.gui_descriptor_resource = "resources/gui/descriptor.txt";
        const std::string descriptor = scratch.named("gui-descriptor.txt");
        if (!write_gui_descriptor(descriptor, create, slots_module)) {
            return 1;
        }
        resources.add(descriptor, create.gui_descriptor_resource);
    }
    std::vector<ov_bundle_resource_spec> specs(resources.paths.size());
    for (size_t i = 0; i < specs.size(); ++i) {
        specs[i].size = sizeof(ov_bundle_resource_spec);
        specs[i].source_path = resources.sources[i].c_str();
        // The builder puts resources under "resources/" itself.
        specs[i].bundle_path = resources.paths[i].c_str() + sizeof("resources/") - 1;
    }
    create.resources = specs.data();
    create.resource_count = specs.size();
    ov_bundle_error error;
    ov_bundle_error_init(&error);
    bool created = ov_bundle_create(&create, opts.output, &error);
    if (!created) {
        fprintf(stderr, "zarnoc: cannot make the bundle '%s'\n", opts.output);
        ov_bundle_error_print(&error, stderr);
    }
    ov_bundle_error_free(&error);
    return created ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc > 1 && strcmp(argv[1], "form") == 0) {
        return zarnoc_form_command(argc, argv);
    }
    options opts;
    if (!parse_arguments(argc, argv, &opts)) {
        usage(stderr);
        return 2;
    }
    return opts.bundle ? make_bundle(opts) : compile_one(opts);
}
