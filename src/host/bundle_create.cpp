// Building application bundles from bytecode files, packages, resource files
// and native files, and signing an existing bundle.
//
// The builder writes exactly the metadata the reader checks (bundle_open.cpp),
// using the same text rules, so a bundle it writes opens. Checks run in a
// fixed order and the first failure is the one reported; nothing is written
// unless everything passed, and the file appears atomically.
//
// Entry paths written:
//
//   source                                   entry path                                 kind
//   module file, module name N               "modules/" + safe(N) + ".zbc"               1
//   package with module P: its module        "modules/" + safe(P) + ".zbc"               1
//   package resource R ("resources/...")     "packages/" + P + "/" + R                   2
//   package native "native/<os>-<arch>/F"    "native/<os>-<arch>/" + P + "/" + F         3
//     (only for the bundle's own target)
//   resource specification R                 "resources/" + R                            2
//   native file specification F              "native/<target os>-<target arch>/" + F     3
//   service guard module                     by the module rule                          1
//
// safe() replaces every byte other than an ASCII letter, digit, "-" or "_" by
// "_"; two module names that differ only there collide in the archive layer
// as a duplicate entry path.
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <deque>
#include <string>
#include <vector>

#include "host/archive.h"
#include "host/bundle.h"
#include "host/bundle_internal.h"
#include "host/package.h"
#include "host/package_internal.h"
#include "runtime/platform/platform.h"
#include "runtime/semver.h"
#include "vm/bytecode.h"
#include "vm/types.h"

namespace {

// Upper bound on what a signing provider may ask for, tested before the buffer is allocated:
// 16777216 bytes is accepted, 16777217 is refused.
constexpr uint64_t kMaxSignatureSize = 16777216;  // the container's limit
// Room for the provider's failure text: 255 characters and the terminator.
constexpr size_t kProviderMessage = 256;

// Everything one build owns. Texts live in a deque so that the pointers the
// entry specifications hold stay valid while more texts are added.
struct bundle_build {
    // A vector would move its strings when it grows, and a short string keeps its characters
    // inside the object, so pointers from c_str() would dangle. Appending to a deque leaves the
    // existing elements where they are.
    std::deque<std::string> texts;
    // The specifications own nothing: path points into texts, bytes into buffers or an open
    // package, and source_path into the caller's options. All of these must outlive the last use
    // of the list.
    std::vector<ov_archive_entry_spec> entries;
    // One name for each module file, package and service guard taken in. The list serves the
    // duplicate check, and its size becomes "module.count".
    std::vector<std::string> module_names;
    std::vector<uint8_t *> buffers;  // module and guard bytes (free())
    // Kept open because package entries are packed from the package's own memory.
    std::vector<ov_package *> packages;
    // Union of the capability bits of the modules and packages. It must be complete before
    // metadata() turns it into text.
    uint64_t mask = 0;
    // Set by note_module_name() and read once all sources are in, since the entry module may come
    // from a module file or a package.
    bool entry_found = false;

    // Runs on each return after the build was created, so the add functions can simply return
    // false. The struct is handed around by pointer: a copy would release the same buffers and
    // packages twice.
    ~bundle_build() {
        for (uint8_t *buffer : buffers)
            free(buffer);
        for (ov_package *package : packages)
            ov_package_close(package);
    }
};

// A null pointer and "" both count as "not given" in the option checks, so callers may leave a
// field either way.
bool empty(const char *text) {
    return text == nullptr || text[0] == '\0';
}

// Exact, case-sensitive comparison in which a null text matches nothing. Module names are compared
// with ov_ascii_iequal() instead.
bool same(const char *text, const char *word) {
    return text != nullptr && strcmp(text, word) == 0;
}

// The path is stored among the build's texts. False when the archive's entry
// limit would be passed: the list cannot grow.
bool add_entry(bundle_build *build, std::string path, uint32_t kind, const uint8_t *bytes,
               uint64_t size, const char *source_path) {
    // Tested before anything is stored, so a refused entry leaves the build unchanged. The last
    // accepted entry is the one that brings the count to OV_ARCHIVE_MAX_ENTRIES.
    if (build->entries.size() >= OV_ARCHIVE_MAX_ENTRIES)
        return false;
    // The string must be stored first and its pointer taken afterwards from the stored copy. A
    // pointer into the parameter would not survive the move and the return.
    build->texts.push_back(std::move(path));
    ov_archive_entry_spec spec = {};
    spec.path = build->texts.back().c_str();
    spec.kind = kind;
    spec.attributes = 0;
    // A source path selects a file that is read later, and bytes and size stay zero. Without one,
    // the entry is packed from memory.
    if (source_path != nullptr) {
        spec.source_path = source_path;
    } else {
        // An in-memory entry with no data still gets a non-null pointer, with size 0 when the
        // caller passes 0. The array is static, so the pointer stays valid after the return.
        static const uint8_t kNoBytes[1] = {0};
        spec.bytes = bytes != nullptr ? bytes : kNoBytes;
        spec.size = size;
    }
    build->entries.push_back(spec);
    return true;
}

// Takes over the C string from ov_module_entry_path(): it is copied into a std::string and freed
// here, so callers have nothing to release.
std::string module_path(const char *name) {
    char *path = ov_module_entry_path(name);
    std::string text(path);
    free(path);
    return text;
}

// Module files, packages and the service guard share one set of module names: a second module
// of a name (ASCII case-insensitive) is refused whatever brought it in. Also notes whether the
// entry module has been seen.
bool note_module_name(bundle_build *build, const char *name, const char *entry_module,
                      ov_bundle_error *error) {
    // Compares the names themselves, not the entry paths, so "Core" and "CORE" clash here, before
    // either could reach the archive layer.
    for (const std::string &earlier : build->module_names) {
        if (ov_ascii_iequal(earlier.c_str(), name)) {
            ov_bundle_fail(error, OV_BUNDLE_INVALID_MODULE, 0,
                           "module '%s' appears more than once in the application bundle", name);
            return false;
        }
    }
    // Stores a copy, because add_modules() passes the text of a local string that is gone after
    // its loop step.
    build->module_names.emplace_back(name);
    // Once true it stays true. The match ignores ASCII case, so entry module "main" is satisfied
    // by a module named "Main", while the metadata keep the caller's spelling.
    build->entry_found = build->entry_found || ov_ascii_iequal(name, entry_module);
    return true;
}

// Rules for a "web-gui" bundle. The form fields form a group that is absent or complete, and
// metadata() relies on that when it writes the whole group after testing one field.
bool web_rules_hold(const ov_bundle_create_options *o) {
    // A single form field is enough to require the others. A slots module without a main form, for
    // example, makes form_runtime true and then fails below.
    bool form_runtime = !empty(o->web_main_form) || !empty(o->web_main_resource) ||
                        !empty(o->web_slots_module) || !empty(o->web_form_bridge_version);
    // Entry and runtime resources are required and the style resource is optional. The last
    // comparison holds when bridge module and routine are both given or both missing.
    bool valid =
        ov_bundle_valid_web_path(o->web_entry_resource) &&
        ov_bundle_valid_web_path(o->web_runtime_resource) &&
        (empty(o->web_style_resource) || ov_bundle_valid_web_path(o->web_style_resource)) &&
        same(o->web_bridge_version, "1.0") && same(o->web_launch_mode, "browser") &&
        empty(o->web_bridge_module) == empty(o->web_bridge_routine);
    if (valid && form_runtime) {
        valid = !empty(o->web_main_form) && !empty(o->web_slots_module) &&
                ov_bundle_valid_web_path(o->web_main_resource) &&
                same(o->web_form_bridge_version, "1.0");
    }
    return valid;
}

// The options alone, so that a malformed request fails before any file is read.
bool check_options(const ov_bundle_create_options *o, const char *output, ov_bundle_error *error) {
    if (empty(output)) {
        ov_bundle_fail(error, OV_BUNDLE_INVALID_ARGUMENT, 0,
                       "application-bundle output path is required");
        return false;
    }
    // The null test and the size test come first, so no other field is read from a null or too
    // short structure. A null array is accepted when its count is 0, but modules and packages
    // together must supply at least one item.
    if (o == nullptr || o->size < sizeof(ov_bundle_create_options) || empty(o->application_name) ||
        !ov_semver_is_valid(o->application_version) || empty(o->entry_module) ||
        empty(o->entry_routine) || !ov_bundle_valid_kind(o->application_kind) ||
        !ov_bundle_valid_target_os(o->target_os) || !ov_bundle_valid_target_arch(o->target_arch) ||
        (o->module_count != 0 && !o->modules) || (o->package_count != 0 && !o->packages) ||
        (o->resource_count != 0 && !o->resources) ||
        (o->native_file_count != 0 && !o->native_files) ||
        o->module_count + o->package_count == 0) {
        ov_bundle_fail(error, OV_BUNDLE_INVALID_ARGUMENT, 0,
                       "invalid application-bundle creation options");
        return false;
    }
    // Both halves must name a real target: "macos" with "any" is not concrete, and neither is
    // "portable" with "arm64".
    bool concrete = !same(o->target_os, "portable") && !same(o->target_arch, "any");
    bool gui = same(o->application_kind, "gui");
    if (gui && !concrete) {
        ov_bundle_fail(error, OV_BUNDLE_INVALID_ARGUMENT, 0,
                       "native GUI application bundles require a concrete operating-system and "
                       "architecture target");
        return false;
    }
    // Native entry paths contain the target's system and architecture, so a target that is not
    // concrete has no directory to put them in.
    if (o->native_file_count != 0 && !concrete) {
        ov_bundle_fail(error, OV_BUNDLE_INVALID_ARGUMENT, 0,
                       "portable/any application targets cannot contain native payload files");
        return false;
    }
    // Checked for the "gui" kind alone, because metadata() writes these fields for that kind and
    // leaves them out for the others.
    if (gui && (empty(o->gui_main_form) || !ov_archive_valid_relative_path(o->gui_main_resource) ||
                !ov_archive_valid_relative_path(o->gui_descriptor_resource) ||
                !ov_bundle_valid_gui_backend(o->gui_backend))) {
        ov_bundle_fail(error, OV_BUNDLE_INVALID_ARGUMENT, 0,
                       "GUI application bundles require main form, form resource, descriptor "
                       "resource, and a valid backend");
        return false;
    }
    if (same(o->application_kind, "web-gui") && !web_rules_hold(o)) {
        ov_bundle_fail(error, OV_BUNDLE_INVALID_ARGUMENT, 0,
                       "web-gui bundles require valid web resources, bridge version 1.0, browser "
                       "launch mode, a complete optional raw bridge, and complete form-runtime "
                       "metadata when a compiled form is supplied");
        return false;
    }
    // The length decides whether a direct signature was given: a signature pointer with length 0
    // counts as none and does not conflict with a provider.
    if (o->signature_length != 0 && o->signing_provider != nullptr) {
        ov_bundle_fail(error, OV_BUNDLE_INVALID_ARGUMENT, 0,
                       "direct signature and signing provider are mutually exclusive");
        return false;
    }
    return true;
}

// Module files. Each is read once: the bytes that are loaded and checked are
// the bytes that are packed, so a file replaced during the build cannot put a
// module into the bundle that the metadata do not describe.
bool add_modules(const ov_bundle_create_options *o, bundle_build *build, ov_bundle_error *error) {
    // For each file: read, load, copy out name and capabilities, free the loaded module, then
    // record name and entry. The raw bytes remain for packing.
    for (uint64_t i = 0; i < o->module_count; ++i) {
        const ov_bundle_module_spec *spec = &o->modules[i];
        if (spec->size < sizeof(ov_bundle_module_spec) || empty(spec->path)) {
            ov_bundle_fail(error, OV_BUNDLE_INVALID_ARGUMENT, 0,
                           "invalid module specification at index %zu", (size_t)i);
            return false;
        }
        uint8_t *bytes = nullptr;
        uint64_t size = 0;
        ov_archive_error archive_error;
        ov_archive_error_init(&archive_error);
        // The reader reports through an archive error, which is turned into a bundle error naming
        // the file. Its message is used before the error is freed.
        if (!read_file_bytes(spec->path, &bytes, &size, &archive_error)) {
            ov_bundle_fail(
                error, OV_BUNDLE_INVALID_MODULE, 0, "cannot load module '%s': %s", spec->path,
                archive_error.message != nullptr ? archive_error.message : "invalid bytecode");
            ov_archive_error_free(&archive_error);
            return false;
        }
        ov_archive_error_free(&archive_error);
        // Handed to the build before the bytes are parsed, so the failure returns below do not
        // leak them.
        build->buffers.push_back(bytes);
        ov_bytecode_error bytecode_error;
        ov_bytecode_error_init(&bytecode_error);
        ov_bytecode_module *module =
            ov_bytecode_load_memory(bytes, size, spec->path, nullptr, &bytecode_error);
        if (module == nullptr) {
            // Passes on the loader's offset, so the caller learns where in the bytecode the
            // problem lies.
            ov_bundle_fail(
                error, OV_BUNDLE_INVALID_MODULE, bytecode_error.offset,
                "cannot load module '%s': %s", spec->path,
                bytecode_error.message != nullptr ? bytecode_error.message : "invalid bytecode");
            ov_bytecode_error_free(&bytecode_error);
            return false;
        }
        ov_bytecode_error_free(&bytecode_error);
        // Name and capabilities are taken out while the module is still loaded. The name becomes a
        // string of its own, so it can be used after the free below.
        std::string name = ov_bytecode_module_name(module);
        uint64_t capabilities = ov_bytecode_module_required_capabilities(module);
        ov_bytecode_module_free(module);
        if (!note_module_name(build, name.c_str(), o->entry_module, error))
            return false;
        // Points at the same buffer that was just loaded. The entry does not copy it, so it has to
        // stay in the build until the archive is written.
        if (!add_entry(build, module_path(name.c_str()), OV_BUNDLE_ENTRY_MODULE, bytes, size,
                       nullptr)) {
            ov_bundle_fail(error, OV_BUNDLE_LIMIT_EXCEEDED, 0,
                           "cannot allocate module entry for '%s'", name.c_str());
            return false;
        }
        build->mask |= capabilities;
    }
    return true;
}

// A text shorter than the prefix fails at its terminator, so nothing past its end is read. Success
// also means that skipping prefix.size() characters stays inside the text.
bool starts_with(const char *text, const std::string &prefix) {
    return strncmp(text, prefix.c_str(), prefix.size()) == 0;
}

// A package: its module always; its resources and native files for the
// bundle's target when asked. Entry bytes are used in place, so the package
// stays open until the file is written.
bool add_package(const ov_bundle_create_options *o, const ov_bundle_package_spec *spec,
                 bundle_build *build, ov_bundle_error *error) {
    ov_package_error package_error;
    ov_package_error_init(&package_error);
    // A package that cannot be opened is reported with its path and the offset from the package
    // error.
    ov_package *package = ov_package_open(spec->path, &package_error);
    if (package == nullptr) {
        ov_bundle_fail(
            error, OV_BUNDLE_INVALID_MODULE, package_error.offset, "cannot load package '%s': %s",
            spec->path,
            package_error.message != nullptr ? package_error.message : "invalid package");
        ov_package_error_free(&package_error);
        return false;
    }
    ov_package_error_free(&package_error);
    // From here the build closes the package, also when one of the following steps fails.
    build->packages.push_back(package);
    const char *name = ov_package_module_name(package);
    // A package contributes one module name, checked against the module files and earlier packages
    // before any of its entries is added.
    if (!note_module_name(build, name, o->entry_module, error))
        return false;
    // The closing slash keeps the match to a whole directory name. Without it, a target
    // architecture "arm" would also match "native/linux-arm64/".
    std::string native_prefix = std::string("native/") + o->target_os + "-" + o->target_arch + "/";
    bool has_module = false;
    uint64_t count = ov_package_entry_count(package);
    for (uint64_t k = 0; k < count; ++k) {
        ov_bundle_entry_info info;
        // An entry whose description cannot be had is skipped. If it was the package's module,
        // has_module stays false and the package is refused after the loop.
        if (!ov_package_entry_at(package, k, &info))
            continue;
        uint64_t size = 0;
        const uint8_t *bytes = ov_package_entry_data(package, k, &size);
        // The module is taken whatever the include flags say. Its path comes from the package's
        // module name, so a second module entry would get the same path. Entries that match none
        // of the three branches are left out.
        if (info.kind == OV_BUNDLE_ENTRY_MODULE) {
            has_module = true;
            if (!add_entry(build, module_path(name), OV_BUNDLE_ENTRY_MODULE, bytes, size,
                           nullptr)) {
                ov_bundle_fail(error, OV_BUNDLE_LIMIT_EXCEEDED, 0, "cannot add package module '%s'",
                               name);
                return false;
            }
        } else if (info.kind == OV_BUNDLE_ENTRY_RESOURCE && spec->include_resources &&
                   starts_with(info.path, "resources/")) {
            // The path keeps its "resources/" part: "resources/a.txt" of package P becomes
            // "packages/P/resources/a.txt", apart from the application's own "resources/a.txt".
            if (!add_entry(build, std::string("packages/") + name + "/" + info.path,
                           OV_BUNDLE_ENTRY_RESOURCE, bytes, size, nullptr)) {
                ov_bundle_fail(error, OV_BUNDLE_LIMIT_EXCEEDED, 0,
                               "cannot add package resource '%s'", info.path);
                return false;
            }
        } else if (info.kind == OV_BUNDLE_ENTRY_NATIVE && spec->include_native_files &&
                   starts_with(info.path, native_prefix)) {
            // Cuts off the target directory and puts the module name in between. For macos-arm64
            // the prefix is 19 characters, so "native/macos-arm64/libx.dylib" of package P becomes
            // "native/macos-arm64/P/libx.dylib".
            if (!add_entry(build, native_prefix + name + "/" + (info.path + native_prefix.size()),
                           OV_BUNDLE_ENTRY_NATIVE, bytes, size, nullptr)) {
                ov_bundle_fail(error, OV_BUNDLE_LIMIT_EXCEEDED, 0,
                               "cannot add package native file '%s'", info.path);
                return false;
            }
        }
    }
    // Its name is already in the list, but the whole build is dropped on this failure, so nothing
    // has to be undone.
    if (!has_module) {
        ov_bundle_fail(error, OV_BUNDLE_INVALID_MODULE, 0,
                       "package '%s' contains no bytecode module", spec->path);
        return false;
    }
    // Uses the capabilities stated for the package as a whole, whether or not its resources and
    // native files were taken.
    build->mask |= ov_package_required_capabilities(package);
    return true;
}

bool add_packages(const ov_bundle_create_options *o, bundle_build *build, ov_bundle_error *error) {
    // Packages are added in the caller's order, and the first bad one ends the build, even if
    // later ones are bad too.
    for (uint64_t i = 0; i < o->package_count; ++i) {
        const ov_bundle_package_spec *spec = &o->packages[i];
        if (spec->size < sizeof(ov_bundle_package_spec) || empty(spec->path)) {
            ov_bundle_fail(error, OV_BUNDLE_INVALID_ARGUMENT, 0,
                           "invalid package specification at index %zu", (size_t)i);
            return false;
        }
        if (!add_package(o, spec, build, error))
            return false;
    }
    return true;
}

// Resource files: only their paths are checked here; the archive builder reads the files, with
// its own messages.
bool add_resources(const ov_bundle_create_options *o, bundle_build *build, ov_bundle_error *error) {
    // A missing or unreadable source file does not fail here. It shows up when the archive is
    // built, which with a signing provider happens before the provider is called.
    for (uint64_t i = 0; i < o->resource_count; ++i) {
        const ov_bundle_resource_spec *spec = &o->resources[i];
        if (spec->size < sizeof(ov_bundle_resource_spec) || empty(spec->source_path) ||
            !ov_archive_valid_relative_path(spec->bundle_path)) {
            ov_bundle_fail(error, OV_BUNDLE_INVALID_ARGUMENT, 0,
                           "invalid application resource at index %zu", (size_t)i);
            return false;
        }
        // Null bytes with a source path mark the entry as a file to be read. The bundle path was
        // checked as relative before the prefix is put in front of it.
        if (!add_entry(build, std::string("resources/") + spec->bundle_path,
                       OV_BUNDLE_ENTRY_RESOURCE, nullptr, 0, spec->source_path)) {
            ov_bundle_fail(error, OV_BUNDLE_LIMIT_EXCEEDED, 0,
                           "cannot add application resource '%s'", spec->bundle_path);
            return false;
        }
    }
    return true;
}

// The loaded guard shows exactly the properties the service ABI relies on.
bool guard_is_valid(const ov_bytecode_module *module) {
    // Filled by ov_bytecode_module_import_at() within the condition below. The chain stops at the
    // first false test, so its fields are not read unless that call succeeded.
    ov_bytecode_import import;
    // Pins version 1.11.0, VM ABI 1.11, one function, no classes or exports, and one required
    // builtin import. Since the guard needs no capabilities, adding it leaves the build's mask as
    // it is.
    return same(ov_bytecode_module_name(module), OV_SERVICE_GUARD_MODULE_NAME) &&
           same(ov_bytecode_module_version(module), "1.11.0") &&
           ov_bytecode_module_vm_abi_major(module) == 1 &&
           ov_bytecode_module_vm_abi_minor(module) == 11 &&
           ov_bytecode_module_required_capabilities(module) == 0 &&
           ov_bytecode_module_function_count(module) == 1 &&
           ov_bytecode_module_class_count(module) == 0 &&
           ov_bytecode_module_export_count(module) == 0 &&
           ov_bytecode_module_import_count(module) == 1 &&
           ov_bytecode_module_import_at(module, 0, &import) && same(import.module, "zarno.core") &&
           same(import.symbol, "APPARGUMENTS") && import.kind == OV_MODULE_SYMBOL_BUILTIN &&
           import.optional == 0;
}

// A bundle that starts a service carries the guard module. Added after the resources, which
// tell whether the autostart file is there; no module of the bundle may take the guard's name.
bool add_service_guard(const ov_bundle_create_options *o, bundle_build *build,
                       ov_bundle_error *error) {
    // Looks at the full entry path, not the resource's bundle path, and matches it exactly. With
    // no such entry the function succeeds without adding anything.
    bool autostart = false;
    for (const ov_archive_entry_spec &entry : build->entries)
        autostart = autostart || (entry.kind == OV_BUNDLE_ENTRY_RESOURCE &&
                                  strcmp(entry.path, OV_BUNDLE_AUTOSTART_PATH) == 0);
    if (!autostart)
        return true;
    // note_module_name() would refuse such a module as well, but as a plain duplicate. This loop
    // gives the real reason, and it runs only when the autostart file is present.
    for (const std::string &name : build->module_names) {
        if (ov_ascii_iequal(name.c_str(), OV_SERVICE_GUARD_MODULE_NAME)) {
            ov_bundle_fail(error, OV_BUNDLE_INVALID_MODULE, 0,
                           "module '%s' is reserved for service/autostart.conf ABI enforcement",
                           name.c_str());
            return false;
        }
    }
    uint8_t *image = nullptr;
    uint64_t size = 0;
    // The image must come back and have exactly the expected size before it is parsed at all.
    bool valid = ov_service_guard_image(&image, &size) && size == OV_SERVICE_GUARD_IMAGE_SIZE;
    // Done before the validity test, so an image of the wrong size is released with the build too.
    if (image != nullptr)
        build->buffers.push_back(image);
    // Loads the image just to inspect it. The loaded module is freed, and the raw image is what
    // gets packed.
    if (valid) {
        ov_bytecode_module *module =
            ov_bytecode_load_memory(image, size, OV_SERVICE_GUARD_ORIGIN, nullptr, nullptr);
        valid = module != nullptr && guard_is_valid(module);
        ov_bytecode_module_free(module);
    }
    if (!valid) {
        ov_bundle_fail(error, OV_BUNDLE_INVALID_MODULE, 0,
                       "the built-in service ABI 1.11 guard is invalid");
        return false;
    }
    // Makes the guard count as a module: one module file plus the guard gives a "module.count" of
    // 2.
    if (!note_module_name(build, OV_SERVICE_GUARD_MODULE_NAME, o->entry_module, error))
        return false;
    if (!add_entry(build, module_path(OV_SERVICE_GUARD_MODULE_NAME), OV_BUNDLE_ENTRY_MODULE, image,
                   size, nullptr)) {
        ov_bundle_fail(error, OV_BUNDLE_LIMIT_EXCEEDED, 0, "cannot add the service ABI 1.11 guard");
        return false;
    }
    return true;
}

// Native files, all for the bundle's own target; read by the archive builder like resources.
bool add_native_files(const ov_bundle_create_options *o, bundle_build *build,
                      ov_bundle_error *error) {
    // Built like the prefix in add_package(), but application files sit directly in it:
    // "libx.dylib" becomes "native/macos-arm64/libx.dylib", with no module name between.
    // check_options() has ensured a concrete target whenever the loop below runs.
    std::string prefix = std::string("native/") + o->target_os + "-" + o->target_arch + "/";
    for (uint64_t i = 0; i < o->native_file_count; ++i) {
        const ov_bundle_native_spec *spec = &o->native_files[i];
        if (spec->size < sizeof(ov_bundle_native_spec) || empty(spec->source_path) ||
            !ov_archive_valid_relative_path(spec->bundle_path)) {
            ov_bundle_fail(error, OV_BUNDLE_INVALID_ARGUMENT, 0,
                           "invalid application native file at index %zu", (size_t)i);
            return false;
        }
        // Queued by source path, so the archive step opens the file and reports any read failure.
        if (!add_entry(build, prefix + spec->bundle_path, OV_BUNDLE_ENTRY_NATIVE, nullptr, 0,
                       spec->source_path)) {
            ov_bundle_fail(error, OV_BUNDLE_LIMIT_EXCEEDED, 0,
                           "cannot add application native file '%s'", spec->bundle_path);
            return false;
        }
    }
    return true;
}

// The metadata, exactly the keys the reader checks; the archive builder sorts them.
std::vector<ov_archive_metadata_field> metadata(const ov_bundle_create_options *o,
                                                bundle_build *build) {
    const char *kind = empty(o->application_kind) ? "console" : o->application_kind;
    bool gui = same(kind, "gui");
    bool web = same(kind, "web-gui");
    // The version follows the content: 1.3 for a web bundle with a compiled form, 1.2 for a web
    // bundle without one, 1.1 for the other kinds.
    const char *version = web ? (!empty(o->web_main_form) ? "1.3" : "1.2") : "1.1";
    // The numbers are kept among the build's texts because a local string would be gone when the
    // fields are used. Adding the second one does not disturb the pointer to the first.
    build->texts.push_back(std::to_string(build->module_names.size()));
    const char *module_count = build->texts.back().c_str();
    // Written in decimal: modules needing bits 1 and 4 give a mask of 5 and the text "5".
    build->texts.push_back(std::to_string(build->mask));
    const char *capabilities = build->texts.back().c_str();
    std::vector<ov_archive_metadata_field> fields = {
        {"archive.kind", "application"},
        {"archive.version", version},
        {"application.name", o->application_name},
        {"application.version", o->application_version},
        {"application.entry-module", o->entry_module},
        {"application.entry", o->entry_routine},
        {"application.kind", kind},
        {"module.count", module_count},
        {"required.capabilities", capabilities},
        {"target.os", o->target_os},
        {"target.arch", o->target_arch},
    };
    // Any nonzero byte becomes "true". Both results are string literals, so they need no place in
    // the build.
    auto flag = [](uint8_t value) { return value ? "true" : "false"; };
    if (gui) {
        fields.push_back({"gui.backend", o->gui_backend});
        fields.push_back({"gui.descriptor-resource", o->gui_descriptor_resource});
        fields.push_back({"gui.headless-fallback", flag(o->gui_headless_fallback)});
        fields.push_back({"gui.main-form", o->gui_main_form});
        fields.push_back({"gui.main-resource", o->gui_main_resource});
        fields.push_back({"gui.trace-events", flag(o->gui_trace_events)});
    }
    if (web) {
        fields.push_back({"web.bridge-version", o->web_bridge_version});
        fields.push_back({"web.entry-resource", o->web_entry_resource});
        fields.push_back({"web.runtime-resource", o->web_runtime_resource});
        fields.push_back({"web.launch-mode", o->web_launch_mode});
        fields.push_back({"web.open-browser", flag(o->web_open_browser)});
        fields.push_back({"web.exit-on-disconnect", flag(o->web_exit_on_disconnect)});
        // Optional values that were not given are left out altogether, not written as empty texts.
        if (!empty(o->web_style_resource))
            fields.push_back({"web.style-resource", o->web_style_resource});
        // Testing the module is enough, since web_rules_hold() has refused a bridge module without
        // its routine.
        if (!empty(o->web_bridge_module)) {
            fields.push_back({"web.bridge-module", o->web_bridge_module});
            fields.push_back({"web.bridge-routine", o->web_bridge_routine});
        }
        // The main form stands for the whole group: if it is present, the other three were checked
        // as well.
        if (!empty(o->web_main_form)) {
            fields.push_back({"web.main-form", o->web_main_form});
            fields.push_back({"web.main-resource", o->web_main_resource});
            fields.push_back({"web.slots-module", o->web_slots_module});
            fields.push_back({"web.form-bridge-version", o->web_form_bridge_version});
        }
    }
    return fields;
}

// Signing through a provider: the unsigned image is built and opened to learn the
// signing id, which the signature does not change (the archive id leaves the
// signature block out).
bool sign_with_provider(const ov_bundle_create_options *o, ov_archive_build_spec *spec,
                        std::vector<uint8_t> *signature, ov_bundle_error *error) {
    // Tested before the image is built, so a request that lacks either text costs no file reading.
    if (empty(o->signature_algorithm) || empty(o->signer_name)) {
        ov_bundle_fail(error, OV_BUNDLE_INVALID_ARGUMENT, 0,
                       "a bundle signing provider requires algorithm and signer name");
        return false;
    }
    ov_archive_error archive_error;
    ov_archive_error_init(&archive_error);
    uint8_t *image = nullptr;
    uint64_t size = 0;
    ov_archive *unsigned_archive = nullptr;
    // Either a failed build or a failed open leaves unsigned_archive null with the cause in
    // archive_error, so one branch below handles both.
    if (ov_archive_build_memory(spec, &image, &size, &archive_error))
        unsigned_archive = ov_archive_open_memory(image, size, "<unsigned-application>",
                                                  OV_ARCHIVE_KIND_APPLICATION, &archive_error);
    free(image);
    if (unsigned_archive == nullptr) {
        ov_bundle_error_from_archive(error, &archive_error);
        ov_archive_error_free(&archive_error);
        return false;
    }
    ov_archive_error_free(&archive_error);
    uint8_t signing_id[32];
    // Copied out because the archive that holds it is freed on the next line.
    memcpy(signing_id, unsigned_archive->signing_id, sizeof signing_id);
    ov_archive_free(unsigned_archive);

    char message[kProviderMessage] = {};
    // A null buffer with capacity 0 asks for the signature's size. The provider may already
    // explain a failure in message here.
    uint64_t wanted =
        o->signing_provider(signing_id, o->signature_algorithm, o->signer_name, nullptr, 0,
                            o->signing_user_data, message, sizeof message);
    const char *fallback = "invalid signature size";
    // Size 0 means that the provider failed or has nothing to give, and it falls through to the
    // error below, as does a size above the limit.
    if (wanted != 0 && wanted <= kMaxSignatureSize) {
        signature->assign(wanted, 0);
        // Clears text left by the size call, so that it is not reported as the reason for a
        // failure of the second call.
        memset(message, 0, sizeof message);
        uint64_t written = o->signing_provider(signing_id, o->signature_algorithm, o->signer_name,
                                               signature->data(), wanted, o->signing_user_data,
                                               message, sizeof message);
        // The count must match exactly: if 64 bytes were announced and 60 or 70 are returned,
        // signing fails with "signature size changed" unless the provider left its own text.
        if (written == wanted)
            return true;
        fallback = "signature size changed";
    }
    // Provider text is outside input: cut at the buffer's end whatever it wrote.
    message[sizeof message - 1] = '\0';
    ov_bundle_fail(error, OV_BUNDLE_INVALID_SIGNATURE, 0, "bundle signing provider failed: %s",
                   message[0] != '\0' ? message : fallback);
    return false;
}

}  // namespace

// Returns the pointer it was given. The caller still has to supply the application name and
// version, the entry module and at least one module or package, or check_options() refuses the
// request.
ov_bundle_create_options *ov_bundle_create_options_init(ov_bundle_create_options *options) {
    if (options == nullptr)
        return nullptr;
    // Zero stands for "not given" throughout: counts become 0, pointers null and flags off. The
    // defaults have to be set after this.
    memset(options, 0, sizeof *options);
    options->size = sizeof(ov_bundle_create_options);
    options->entry_routine = "Main";
    // Kept whatever the build host: a console bundle without native files is
    // portable anyway, and bundle ids must not depend on where they were built.
    options->target_os = "macos";
    options->target_arch = "arm64";
    // The kind decides which of the following defaults matter: the GUI backend is written for
    // "gui" and the web values for "web-gui", so a console bundle ignores them.
    options->application_kind = "console";
    options->gui_backend = "auto";
    options->web_bridge_version = "1.0";
    options->web_launch_mode = "browser";
    options->web_open_browser = 1;
    options->web_exit_on_disconnect = 1;
    return options;
}

bool ov_bundle_create(const ov_bundle_create_options *options, const char *output_path,
                      ov_bundle_error *error) {
    // Comes first because the following steps use options without testing it for null.
    if (!check_options(options, output_path, error))
        return false;
    bundle_build build;
    // The chain stops at the first failure and its order matters: the guard step needs the module
    // names from modules and packages, and the resource entries to find the autostart file.
    if (!add_modules(options, &build, error) || !add_packages(options, &build, error) ||
        !add_resources(options, &build, error) || !add_service_guard(options, &build, error) ||
        !add_native_files(options, &build, error))
        return false;
    // Can be decided only now, after module files, packages and guard have all had the chance to
    // supply the entry module.
    if (!build.entry_found) {
        ov_bundle_fail(error, OV_BUNDLE_INVALID_MODULE, 0,
                       "entry module '%s' is not present in the application bundle",
                       options->entry_module);
        return false;
    }
    // Must come before metadata(), which writes the mask as text. Set later, the bit would be
    // missing from "required.capabilities".
    if (same(options->application_kind, "gui") || same(options->application_kind, "web-gui"))
        build.mask |= OV_BUNDLE_GUI_CAPABILITY;
    std::vector<ov_archive_metadata_field> fields = metadata(options, &build);

    // Zeroed, so the signature pointer is null and the archive counts as unsigned until one is set
    // below.
    ov_archive_build_spec spec = {};
    spec.kind = OV_ARCHIVE_KIND_APPLICATION;
    spec.metadata = fields.data();
    spec.metadata_count = fields.size();
    spec.entries = build.entries.data();
    spec.entry_count = build.entries.size();
    // Both live at function level because spec points to the signature and the signature points to
    // the provided bytes, and both are read during the write.
    ov_archive_signature_spec signature = {};
    std::vector<uint8_t> provided;
    if (options->signing_provider != nullptr) {
        // Runs while spec.signature is still null, so the image built inside is unsigned. The same
        // spec, now with a signature, is then used for the final file.
        if (!sign_with_provider(options, &spec, &provided, error))
            return false;
        signature = {options->signature_algorithm, options->signer_name, provided.data(),
                     provided.size()};
        spec.signature = &signature;
    } else if (options->signature_length != 0) {
        // The caller's signature is used in place. check_options() has ruled out a provider
        // together with a direct signature, so the order of the two branches does not matter.
        signature = {options->signature_algorithm, options->signer_name, options->signature,
                     options->signature_length};
        spec.signature = &signature;
    }
    ov_archive_error archive_error;
    ov_archive_error_init(&archive_error);
    // Resource and native files given by path are read for the output here. The build, the fields
    // and the signature must still be alive.
    bool written = ov_archive_write_file(&spec, output_path, &archive_error);
    if (!written)
        ov_bundle_error_from_archive(error, &archive_error);
    ov_archive_error_free(&archive_error);
    return written;
}

// Works on a finished bundle and needs no creation options: it opens the input as an application
// archive and has it written to output with the given signature.
bool ov_bundle_attach_signature(const char *input, const char *output, const char *algorithm,
                                const char *signer, const uint8_t *signature,
                                uint64_t signature_length, ov_bundle_error *error) {
    // All inputs are required, so an empty signature is refused and cannot be used to strip an
    // existing one.
    if (empty(input) || empty(output) || empty(algorithm) || empty(signer) ||
        signature == nullptr || signature_length == 0) {
        ov_bundle_fail(error, OV_BUNDLE_INVALID_ARGUMENT, 0,
                       "input, output, algorithm, signer and signature are required");
        return false;
    }
    ov_archive_error archive_error;
    ov_archive_error_init(&archive_error);
    ov_archive *archive = ov_archive_open_file(input, OV_ARCHIVE_KIND_APPLICATION, &archive_error);
    // Stays false when the open fails, so the check after the block reports open and rewrite
    // failures alike from the same archive error.
    bool written = false;
    if (archive != nullptr) {
        ov_archive_signature_spec spec = {algorithm, signer, signature, signature_length};
        // The specification borrows the caller's pointers, and the archive must stay open until
        // this call returns.
        written = ov_archive_rewrite_signature(archive, &spec, output, &archive_error);
        ov_archive_free(archive);
    }
    if (!written)
        ov_bundle_error_from_archive(error, &archive_error);
    ov_archive_error_free(&archive_error);
    return written;
}
