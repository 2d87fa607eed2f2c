// Building packages from a .zbc file, and signing an existing package.
//
// The bytecode file is read once: the bytes that are loaded and checked are
// the bytes that are packed, so a file replaced during the build cannot end
// up in a package whose metadata describe another module.
//
// A provider-signed package is built twice over the same content: once
// without a signature to learn the signing id (which the signature does not
// cover), then with the signature the provider made for that id.
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "host/package.h"
#include "host/package_internal.h"
#include "runtime/platform/platform.h"
#include "runtime/semver.h"
#include "runtime/text_format.h"

namespace {

constexpr uint64_t kMaxSignatureSize = 16777216;  // the container's limit
// Size of the text buffer lent to the signing provider for its failure message, closing NUL
// included.
constexpr size_t kProviderMessage = 256;
// Must equal the number of rows in fill_metadata's table, since the whole array is passed on by
// this count. An initializer with fewer rows would still compile and leave null keys at the end.
constexpr size_t kMetadataFields = 11;

// Everything a build in progress owns; released by cleanup_package_spec.
struct package_build {
    // Owned. The first entry points straight at these bytes, so they must outlive the archive
    // write.
    uint8_t *bytecode = nullptr;
    uint64_t bytecode_size = 0;
    ov_bytecode_module *module = nullptr;
    // Owned. Both the "module.path" field and the first entry borrow it, so the metadata and the
    // entry can't name different paths.
    char *module_path = nullptr;
    // A 64-bit value in decimal takes at most 20 digits and a NUL, so 24 bytes hold it.
    char capabilities[24] = {};
    // 64 hex digits and a NUL.
    char module_id[65] = {};
    // Some values point into this same structure (module_id, capabilities), so a package_build
    // must not be copied or moved once fill_metadata has run.
    ov_archive_metadata_field fields[kMetadataFields] = {};
    ov_archive_entry_spec *entries = nullptr;
    char **entry_paths = nullptr;  // the built paths of resources and natives
    size_t entry_count = 0;
    // Counts only the paths already stored. It trails entry_count by one, because the module's
    // path is held in module_path and not in entry_paths.
    size_t entry_path_count = 0;
};

// Walks only the stored paths, so it also suits a list that fill_entries left half built. The
// entries borrow these texts and must not be used afterwards.
void free_entry_paths(package_build *build) {
    for (size_t i = 0; i < build->entry_path_count; ++i)
        free(build->entry_paths[i]);
    free(build->entry_paths);
    build->entry_paths = nullptr;
    build->entry_path_count = 0;
}

// Works after a failure at any stage, because fields not reached yet are still null or zero. Call
// it once per build: apart from the path list, the pointers are not reset.
void cleanup_package_spec(package_build *build) {
    free_entry_paths(build);
    free(build->entries);
    free(build->module_path);
    ov_bytecode_module_free(build->module);
    free(build->bytecode);
}

// Exact, case-sensitive match: "linux" passes, "Linux" does not. The text becomes part of a folder
// name in the package, so one system must have one spelling.
bool is_native_system(const char *os) {
    return os != nullptr &&
           (strcmp(os, "linux") == 0 || strcmp(os, "macos") == 0 || strcmp(os, "windows") == 0);
}

bool is_native_architecture(const char *arch) {
    return arch != nullptr && (strcmp(arch, "x86_64") == 0 || strcmp(arch, "arm64") == 0);
}

// Reads and loads the bytecode once, so that the module checked is the one packed; a package is
// known by its module's name and version, so both must be there.
bool load_bytecode(const char *bytecode_path, package_build *build, ov_package_error *error) {
    ov_archive_error archive_error;
    ov_archive_error_init(&archive_error);
    // The bytes stay in the build whatever happens next; the caller's cleanup frees them on
    // failure too.
    if (!read_file_bytes(bytecode_path, &build->bytecode, &build->bytecode_size, &archive_error)) {
        ov_package_fail(
            error, OV_PACKAGE_INVALID_MODULE, 0, "cannot load package bytecode '%s': %s",
            bytecode_path,
            archive_error.message != nullptr ? archive_error.message : "invalid bytecode");
        ov_archive_error_free(&archive_error);
        return false;
    }
    ov_bytecode_error bytecode_error;
    ov_bytecode_error_init(&bytecode_error);
    // Loads from the buffer just read, not from the path, which is passed along as a name for the
    // source.
    build->module = ov_bytecode_load_memory(build->bytecode, build->bytecode_size, bytecode_path,
                                            nullptr, &bytecode_error);
    if (build->module == nullptr) {
        // The message text belongs to bytecode_error, so it has to be formatted into the caller's
        // record before that error is freed.
        ov_package_fail(
            error, OV_PACKAGE_INVALID_MODULE, bytecode_error.offset,
            "cannot load package bytecode '%s': %s", bytecode_path,
            bytecode_error.message != nullptr ? bytecode_error.message : "invalid bytecode");
        ov_bytecode_error_free(&bytecode_error);
        return false;
    }
    ov_bytecode_error_free(&bytecode_error);
    const char *name = ov_bytecode_module_name(build->module);
    // An empty name or a version that is not valid semver is refused here, before any metadata is
    // built from them.
    if (name[0] == '\0' || !ov_semver_is_valid(ov_bytecode_module_version(build->module))) {
        ov_package_fail(error, OV_PACKAGE_INVALID_MODULE, 0,
                        "package bytecode requires a named module and strict version");
        return false;
    }
    return true;
}

// The eleven metadata fields, borrowing from the module and options.
void fill_metadata(package_build *build, const ov_package_create_options *options) {
    const char *name = ov_bytecode_module_name(build->module);
    const char *version = ov_bytecode_module_version(build->module);
    // Must run before fill_entries, which puts this path into the first entry.
    build->module_path = ov_module_entry_path(name);
    snprintf(build->capabilities, sizeof build->capabilities, "%" PRIu64,
             ov_bytecode_module_required_capabilities(build->module));
    ov_bytecode_module_id_hex(build->module, build->module_id);
    // A missing description or license becomes an empty text, so the field is present in every
    // package and the field count stays fixed.
    const char *description =
        options != nullptr && options->description != nullptr ? options->description : "";
    const char *license = options != nullptr && options->license != nullptr ? options->license : "";
    // Built as a local table and then copied, because the values are known only at run time. Just
    // the pointers are copied; the texts stay with the module, the options and the build.
    const ov_archive_metadata_field fields[kMetadataFields] = {
        {"archive.kind", "package"},
        {"archive.version", "1.0"},
        {"package.name", name},
        {"package.version", version},
        {"package.description", description},
        {"package.license", license},
        {"module.name", name},
        {"module.version", version},
        {"module.id", build->module_id},
        {"module.path", build->module_path},
        {"module.capabilities", build->capabilities},
    };
    memcpy(build->fields, fields, sizeof fields);
}

// The entries: the module first, then resources and native files in the caller's order. Only
// paths are checked here; the archive builder reads the source files.
bool fill_entries(package_build *build, const ov_package_create_options *options,
                  ov_package_error *error) {
    size_t resources = options != nullptr ? options->resource_count : 0;
    size_t natives = options != nullptr ? options->native_count : 0;
    if ((resources != 0 && options->resources == nullptr) ||
        (natives != 0 && options->natives == nullptr) || resources > SIZE_MAX - 1 - natives ||
        resources + natives + 1 > SIZE_MAX / sizeof(ov_archive_entry_spec)) {
        ov_package_fail(error, OV_PACKAGE_INVALID_ARGUMENT, 0,
                        "invalid package resource or native-file list");
        return false;
    }
    // One slot more than the caller's files, for the module. With 2 resources and 1 native file
    // that makes 4 entries.
    build->entries =
        (ov_archive_entry_spec *)ov_xcalloc(resources + natives + 1, sizeof(ov_archive_entry_spec));
    build->entry_paths = (char **)ov_xcalloc(resources + natives + 1, sizeof(char *));
    // The module is given as bytes in memory with no source path. Resources and native files are
    // the reverse: null bytes, size 0 and a source path.
    build->entries[0] = {build->module_path, OV_BUNDLE_ENTRY_MODULE, 0,
                         build->bytecode,    build->bytecode_size,   nullptr};
    build->entry_count = 1;
    for (size_t i = 0; i < resources; ++i) {
        const ov_package_resource_spec &spec = options->resources[i];
        // The size is tested first, so a specification smaller than this structure is refused
        // before its other members are read.
        if (spec.size < sizeof(ov_package_resource_spec) || spec.source_path == nullptr) {
            ov_package_fail(error, OV_PACKAGE_INVALID_ARGUMENT, 0,
                            "invalid resource specification at index %zu", i);
            return false;
        }
        if (!ov_archive_valid_relative_path(spec.target)) {
            ov_package_fail(error, OV_PACKAGE_INVALID_ARGUMENT, 0,
                            "invalid package resource target '%s'",
                            spec.target != nullptr ? spec.target : "");
            return false;
        }
        char *path = ov_text_format("", "resources/%s", spec.target);
        // Stored as soon as it is made, so that a later entry's failure still frees it through
        // cleanup_package_spec.
        build->entry_paths[build->entry_path_count++] = path;
        build->entries[build->entry_count++] = {path, OV_BUNDLE_ENTRY_RESOURCE, 0, nullptr,
                                                0,    spec.source_path};
    }
    for (size_t i = 0; i < natives; ++i) {
        const ov_package_native_spec &spec = options->natives[i];
        // System, architecture and file name all go into the entry path, so each is checked before
        // the path is formed.
        if (spec.size < sizeof(ov_package_native_spec) || spec.source_path == nullptr ||
            spec.file_name == nullptr || !is_native_system(spec.os) ||
            !is_native_architecture(spec.arch) || !ov_archive_valid_relative_path(spec.file_name)) {
            ov_package_fail(error, OV_PACKAGE_INVALID_ARGUMENT, 0,
                            "invalid native-file specification at index %zu", i);
            return false;
        }
        // For example "linux", "x86_64" and "libz.so" give "native/linux-x86_64/libz.so".
        char *path = ov_text_format("", "native/%s-%s/%s", spec.os, spec.arch, spec.file_name);
        build->entry_paths[build->entry_path_count++] = path;
        build->entries[build->entry_count++] = {path, OV_BUNDLE_ENTRY_NATIVE, 0, nullptr,
                                                0,    spec.source_path};
    }
    return true;
}

// Signing through a provider: build unsigned in memory for the signing id, ask
// the provider for the signature, and write the package signed with it.
bool write_provider_signed(const ov_archive_build_spec *spec, const char *output_path,
                           const ov_package_create_options *options, ov_package_error *error) {
    // Expects options with a provider, an algorithm and a signer name; ov_package_create checks
    // these before calling.
    ov_archive_error archive_error;
    ov_archive_error_init(&archive_error);
    uint8_t *image = nullptr;
    uint64_t image_size = 0;
    ov_archive *unsigned_archive = nullptr;
    if (ov_archive_build_memory(spec, &image, &image_size, &archive_error)) {
        unsigned_archive = ov_archive_open_memory(image, image_size, "<unsigned-package>",
                                                  OV_ARCHIVE_KIND_PACKAGE, &archive_error);
    }
    free(image);
    // Null after a failed build as well as a failed open, so one branch reports both from the same
    // archive error.
    if (unsigned_archive == nullptr) {
        package_error_from_archive(error, &archive_error);
        ov_archive_error_free(&archive_error);
        return false;
    }
    const char *algorithm = options->signature_algorithm;
    const char *signer = options->signer_name;
    char message[kProviderMessage] = {};
    // First call, with no buffer and size 0: the provider returns the size its signature will
    // need, and 0 means failure.
    uint64_t size =
        options->signing_provider(unsigned_archive->signing_id, algorithm, signer, nullptr, 0,
                                  options->signing_user_data, message, sizeof message);
    // The provider may have filled all 256 bytes, so the end is forced before the text is printed.
    message[sizeof message - 1] = '\0';
    if (size == 0 || size > kMaxSignatureSize) {
        ov_archive_free(unsigned_archive);
        ov_package_fail(error, OV_PACKAGE_INVALID_SIGNATURE, 0, "signing provider failed: %s",
                        message[0] != '\0' ? message : "invalid signature size");
        return false;
    }
    auto *signature = (uint8_t *)ov_xmalloc((size_t)size);
    // Clears what the first call wrote, so a failure of the second call can't be reported with the
    // earlier text.
    memset(message, 0, sizeof message);
    uint64_t again =
        options->signing_provider(unsigned_archive->signing_id, algorithm, signer, signature, size,
                                  options->signing_user_data, message, sizeof message);
    message[sizeof message - 1] = '\0';
    bool written = false;
    // The second call must return the size announced by the first. If it said 64 and now returns 0
    // or 72, nothing is written.
    if (again != size) {
        ov_package_fail(error, OV_PACKAGE_INVALID_SIGNATURE, 0, "signing provider failed: %s",
                        message[0] != '\0' ? message : "signature size changed");
    } else {
        const ov_archive_signature_spec signature_spec = {algorithm, signer, signature, size};
        // Starts from the archive whose id was signed, not from the spec, so the source files
        // named in the spec are not packed a second time after signing.
        written = ov_archive_rewrite_signature(unsigned_archive, &signature_spec, output_path,
                                               &archive_error);
        if (!written)
            package_error_from_archive(error, &archive_error);
    }
    free(signature);
    ov_archive_free(unsigned_archive);
    ov_archive_error_free(&archive_error);
    return written;
}

}  // namespace

// ASCII only, so the path never depends on the process locale.
char *ov_module_entry_path(const char *name) {
    size_t length = strlen(name);
    // 8 bytes for "modules/", one per name byte, and 5 for ".zbc" with its NUL. The name
    // "my.mod/x" needs 8 + 8 + 5 = 21 bytes.
    char *path = (char *)ov_xmalloc(8 + length + 5);
    memcpy(path, "modules/", 8);
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = (unsigned char)name[i];
        // Replaces byte for byte, which keeps the length: "my.mod/x" becomes
        // "modules/my_mod_x.zbc". Different names can give the same path ("a.b" and "a_b"), which
        // is harmless within a package because it holds one module.
        path[8 + i] = ov_ascii_is_alnum(c) || c == '-' || c == '_' ? (char)c : '_';
    }
    // Copies 5 bytes so that the literal's NUL ends the path.
    memcpy(path + 8 + length, ".zbc", 5);
    return path;
}

ov_package_create_options *ov_package_create_options_init(ov_package_create_options *options) {
    if (options == nullptr)
        return nullptr;
    // Zero means no resources, no native files, no signature and no provider, so a caller sets
    // only what it needs.
    memset(options, 0, sizeof *options);
    // ov_package_create refuses options whose size is smaller than this, so options that were
    // merely zeroed don't pass.
    options->size = sizeof(ov_package_create_options);
    return options;
}

bool ov_package_create(const char *bytecode_path, const char *output_path,
                       const ov_package_create_options *options, ov_package_error *error) {
    // Null options are allowed and give an unsigned package that holds just the module.
    if (bytecode_path == nullptr || bytecode_path[0] == '\0' || output_path == nullptr ||
        output_path[0] == '\0' ||
        (options != nullptr && options->size < sizeof(ov_package_create_options))) {
        ov_package_fail(error, OV_PACKAGE_INVALID_ARGUMENT, 0,
                        "bytecode path, output path and a valid options structure are required");
        return false;
    }
    // False for null options, so code guarded by this flag may read options without another null
    // test.
    bool provider = options != nullptr && options->signing_provider != nullptr;
    if (provider && options->signature_size != 0) {
        ov_package_fail(error, OV_PACKAGE_INVALID_ARGUMENT, 0,
                        "direct signature bytes and a signing provider are mutually exclusive");
        return false;
    }
    package_build build;
    // From here each step runs only while `built` holds, and no path returns early, so the cleanup
    // at the end is reached every time.
    bool built = load_bytecode(bytecode_path, &build, error);
    if (built) {
        fill_metadata(&build, options);
        built = fill_entries(&build, options, error);
    }
    if (built && provider &&
        (options->signature_algorithm == nullptr || options->signature_algorithm[0] == '\0' ||
         options->signer_name == nullptr || options->signer_name[0] == '\0')) {
        ov_package_fail(error, OV_PACKAGE_INVALID_ARGUMENT, 0,
                        "a signing provider requires an algorithm and signer name");
        built = false;
    }
    if (built) {
        ov_archive_build_spec spec = {OV_ARCHIVE_KIND_PACKAGE, build.fields,      kMetadataFields,
                                      build.entries,           build.entry_count, nullptr};
        if (provider) {
            built = write_provider_signed(&spec, output_path, options, error);
        } else {
            // Declared outside the inner block because the spec keeps a pointer to it until the
            // file is written.
            ov_archive_signature_spec signature = {};
            // The signature size alone decides: when it is 0, an algorithm or signer name in the
            // options has no effect and the package is unsigned.
            if (options != nullptr && options->signature_size != 0) {
                signature = {options->signature_algorithm, options->signer_name, options->signature,
                             options->signature_size};
                spec.signature = &signature;
            }
            ov_archive_error archive_error;
            ov_archive_error_init(&archive_error);
            built = ov_archive_write_file(&spec, output_path, &archive_error);
            if (!built)
                package_error_from_archive(error, &archive_error);
            ov_archive_error_free(&archive_error);
        }
    }
    // Comes after the write, since the spec's fields and entries borrow from the build.
    cleanup_package_spec(&build);
    return built;
}

bool ov_package_attach_signature(const char *input, const char *output, const char *algorithm,
                                 const char *signer, const uint8_t *signature, uint64_t size,
                                 ov_package_error *error) {
    if (input == nullptr || input[0] == '\0' || output == nullptr || output[0] == '\0' ||
        algorithm == nullptr || algorithm[0] == '\0' || signer == nullptr || signer[0] == '\0' ||
        signature == nullptr || size == 0) {
        ov_package_fail(error, OV_PACKAGE_INVALID_ARGUMENT, 0,
                        "input, output, algorithm, signer and signature are required");
        return false;
    }
    // Only a package that opens is signed: a signature vouches for its content.
    ov_package *package = ov_package_open(input, error);
    // ov_package_open was given the caller's error record, so nothing is added to it here.
    if (package == nullptr)
        return false;
    const ov_archive_signature_spec spec = {algorithm, signer, signature, size};
    ov_archive_error archive_error;
    ov_archive_error_init(&archive_error);
    // The archive belongs to the opened package, so the package is closed only after the rewrite.
    bool written = ov_archive_rewrite_signature(package->archive, &spec, output, &archive_error);
    if (!written)
        package_error_from_archive(error, &archive_error);
    ov_archive_error_free(&archive_error);
    ov_package_close(package);
    return written;
}
