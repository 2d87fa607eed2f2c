// Opening packages, their accessors, loading and checking the module inside,
// verification under a policy, and native files by system and architecture.
//
// Invariant of an opened package: its metadata are complete and agree with
// each other, and the module entry loads as a bytecode module whose name,
// version, lowercase hex id and capabilities equal the metadata byte for
// byte. ov_package_open establishes it by loading the module once.
#include <stdlib.h>
#include <string.h>

#include "host/package.h"
#include "host/package_internal.h"
#include "runtime/platform/platform.h"
#include "runtime/semver.h"

namespace {

// Size of the buffer a trust provider may write its reason into. ov_package_verify overwrites the
// last byte with a terminator, so at most 255 characters reach the error message.
constexpr size_t kProviderMessage = 256;

// The systems and architectures a native file may be built for.
constexpr const char *kNativeSystems[] = {"linux", "macos", "windows"};
// native_matches finds the system by the hyphen that follows it, so a name added to either list
// must not contain "-". That is also why the 64-bit Intel name here is spelled with an underscore.
constexpr const char *kNativeArchitectures[] = {"x86_64", "arm64"};

// Exact, case-sensitive match against a fixed list: "Linux" is not "linux". A null text matches
// nothing, so callers may pass their arguments on unchecked.
bool one_of(const char *text, const char *const *names, size_t count) {
    if (text == nullptr)
        return false;
    for (size_t i = 0; i < count; ++i) {
        if (strcmp(text, names[i]) == 0)
            return true;
    }
    return false;
}

// Null stands both for an unusable package and for a key the archive does not hold. The public
// accessors turn either one into "" through text_or_empty.
const char *metadata(const ov_package *package, const char *key) {
    if (package == nullptr || package->archive == nullptr)
        return nullptr;
    return ov_archive_metadata_get(package->archive, key);
}

const char *text_or_empty(const char *text) {
    return text != nullptr ? text : "";
}

// One or more decimal digits and nothing else, without overflow.
bool parse_capabilities(const char *text, uint64_t *out) {
    // An empty text is refused here, because the loop below would run zero times and accept it as
    // 0.
    if (text == nullptr || text[0] == '\0')
        return false;
    uint64_t value = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        if (!ov_ascii_is_digit((unsigned char)*p))
            return false;
        uint64_t digit = (uint64_t)(*p - '0');
        // Tests the next step before taking it, since unsigned arithmetic would wrap silently.
        // With value 1844674407370955161 the digit 5 passes and gives exactly UINT64_MAX, while
        // the digit 6 lowers the limit to 1844674407370955160 and is refused. Leading zeros are
        // accepted, so "007" gives 7.
        if (value > (UINT64_MAX - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    *out = value;
    // *out is written on success alone; a refused text leaves the caller's value as it was.
    return true;
}

bool nonempty(const char *text) {
    return text != nullptr && text[0] != '\0';
}

// The metadata rules of an opened package; the capability mask goes to
// *capabilities.
bool metadata_consistent(const ov_archive *archive, uint64_t *capabilities) {
    const char *kind = ov_archive_metadata_get(archive, "archive.kind");
    const char *version = ov_archive_metadata_get(archive, "archive.version");
    const char *name = ov_archive_metadata_get(archive, "package.name");
    const char *package_version = ov_archive_metadata_get(archive, "package.version");
    const char *module_name = ov_archive_metadata_get(archive, "module.name");
    const char *module_version = ov_archive_metadata_get(archive, "module.version");
    const char *module_id = ov_archive_metadata_get(archive, "module.id");
    const char *module_path = ov_archive_metadata_get(archive, "module.path");
    const char *mask = ov_archive_metadata_get(archive, "module.capabilities");
    // The terms run left to right and stop at the first failure, so each name is known to be
    // non-null before strcmp reads it. parse_capabilities stands last, which means *capabilities
    // is set only when the other rules hold. The id may be in either case here;
    // ov_package_load_module later insists on the exact lowercase text.
    return kind != nullptr && strcmp(kind, "package") == 0 && version != nullptr &&
           strcmp(version, "1.0") == 0 && nonempty(name) && ov_semver_is_valid(package_version) &&
           nonempty(module_name) && ov_semver_is_valid(module_version) && hex_id_valid(module_id) &&
           ov_archive_valid_relative_path(module_path) && strcmp(name, module_name) == 0 &&
           strcmp(package_version, module_version) == 0 && parse_capabilities(mask, capabilities);
}

// An entry of kind 3 at "native/" + os + "-" + arch + "/" + a non-empty file
// name. `os` and `arch` hold no "-", so the hyphen matched is the first one
// after "native/".
bool native_matches(const ov_archive_entry *entry, const char *os, const char *arch) {
    // The kind decides first: a file of another kind stored under "native/" is not counted as a
    // native file.
    if (entry->kind != OV_BUNDLE_ENTRY_NATIVE)
        return false;
    const char *p = entry->path;
    size_t os_length = strlen(os);
    size_t arch_length = strlen(arch);
    if (strncmp(p, "native/", 7) != 0)
        return false;
    p += 7;
    // strncmp returning 0 proves that p has at least os_length characters, so reading p[os_length]
    // stays within the text, at worst on its terminator. For "native/linux-x86_64/a.so" p is now
    // "linux-x86_64/a.so" and p[5] is the hyphen.
    if (strncmp(p, os, os_length) != 0 || p[os_length] != '-')
        return false;
    p += os_length + 1;
    // Requiring the slash right after the architecture makes the match whole: a directory that
    // merely begins with "arm64" does not pass.
    if (strncmp(p, arch, arch_length) != 0 || p[arch_length] != '/')
        return false;
    // The path must go on after the slash. In the example above p is "x86_64/a.so" and p[7] is
    // "a"; a bare "native/linux-x86_64/" ends there and is refused.
    return p[arch_length + 1] != '\0';
}

bool native_names_valid(const char *os, const char *arch) {
    return one_of(os, kNativeSystems, sizeof kNativeSystems / sizeof kNativeSystems[0]) &&
           one_of(arch, kNativeArchitectures,
                  sizeof kNativeArchitectures / sizeof kNativeArchitectures[0]);
}

}  // namespace

// Returns a package the caller closes with ov_package_close, or null with the reason in `error`.
// The checks go from cheap to costly: the archive itself, its metadata, the presence of the module
// entry, and last a full load of the module.
ov_package *ov_package_open(const char *path, ov_package_error *error) {
    ov_archive_error archive_error;
    ov_archive_error_init(&archive_error);
    ov_archive *archive = ov_archive_open_file(path, OV_ARCHIVE_KIND_PACKAGE, &archive_error);
    if (archive == nullptr) {
        package_error_from_archive(error, &archive_error);
        ov_archive_error_free(&archive_error);
        return nullptr;
    }
    uint64_t capabilities = 0;
    // Until the package record exists, this function owns the archive and has to free it on each
    // failing path.
    if (!metadata_consistent(archive, &capabilities)) {
        ov_archive_free(archive);
        ov_package_fail(error, OV_PACKAGE_CORRUPT, 0,
                        "package metadata is missing, inconsistent, or non-canonical");
        return nullptr;
    }
    const char *module_path = ov_archive_metadata_get(archive, "module.path");
    const ov_archive_entry *entry = ov_archive_find_entry(archive, module_path);
    // The path being present is not enough: the entry must also be marked as a module, or metadata
    // could point at some other file in the archive.
    if (entry == nullptr || entry->kind != OV_BUNDLE_ENTRY_MODULE) {
        // The message is formatted before the archive is freed, because module_path was obtained
        // from the archive's metadata.
        ov_package_fail(error, OV_PACKAGE_INVALID_MODULE, 0,
                        "package bytecode entry '%s' is missing", module_path);
        ov_archive_free(archive);
        return nullptr;
    }
    // From here the package owns the archive, so later failures go through ov_package_close, which
    // frees both. The entry is kept as an index into archive->entries, which
    // ov_package_load_module can check against the entry count.
    auto *package = (ov_package *)ov_xcalloc(1, sizeof(ov_package));
    package->archive = archive;
    package->module_index = (uint64_t)(entry - archive->entries);
    package->required_capabilities = capabilities;
    // The archive, index and mask must be set before this call, since the loader reads them from
    // the package. The module serves as proof that bytecode and metadata agree and is dropped at
    // once; callers who need one load their own.
    ov_bytecode_module *module = ov_package_load_module(package, error);
    if (module == nullptr) {
        ov_package_close(package);
        return nullptr;
    }
    ov_bytecode_module_free(module);
    return package;
}

// Frees the archive together with the package, so pointers obtained through the accessors must not
// be used afterwards. Null is accepted and ignored.
void ov_package_close(ov_package *package) {
    if (package == nullptr)
        return;
    ov_archive_free(package->archive);
    free(package);
}

// The text belongs to the archive and must not be freed by the caller. An unusable package or a
// missing origin gives "".
const char *ov_package_origin(const ov_package *package) {
    if (package == nullptr || package->archive == nullptr)
        return "";
    return text_or_empty(package->archive->origin);
}

const char *ov_package_name(const ov_package *package) {
    return text_or_empty(metadata(package, "package.name"));
}

const char *ov_package_version(const ov_package *package) {
    return text_or_empty(metadata(package, "package.version"));
}

// The description and the license are not among the keys metadata_consistent demands, so "" is a
// normal answer for an opened package.
const char *ov_package_description(const ov_package *package) {
    return text_or_empty(metadata(package, "package.description"));
}

const char *ov_package_license(const ov_package *package) {
    return text_or_empty(metadata(package, "package.license"));
}

const char *ov_package_module_name(const ov_package *package) {
    return text_or_empty(metadata(package, "module.name"));
}

const char *ov_package_module_version(const ov_package *package) {
    return text_or_empty(metadata(package, "module.version"));
}

// Answers from the mask parsed at opening instead of reading the metadata again. A null package
// gives 0, the same as a package that requires no capability.
uint64_t ov_package_required_capabilities(const ov_package *package) {
    return package != nullptr ? package->required_capabilities : 0;
}

// A borrowed pointer into the archive's record, valid until the package is closed; null when there
// is no archive.
const uint8_t *ov_package_id(const ov_package *package) {
    return package != nullptr && package->archive != nullptr ? package->archive->archive_id
                                                             : nullptr;
}

const uint8_t *ov_package_signing_id(const ov_package *package) {
    return package != nullptr && package->archive != nullptr ? package->archive->signing_id
                                                             : nullptr;
}

// `out` needs the full 65 bytes: 64 hexadecimal digits and the terminator.
void ov_package_id_hex(const ov_package *package, char out[65]) {
    ov_archive_id_hex(package != nullptr ? package->archive : nullptr, out);
}

void ov_package_signing_id_hex(const ov_package *package, char out[65]) {
    ov_archive_signing_id_hex(package != nullptr ? package->archive : nullptr, out);
}

// Reports that the archive's flag is set and says nothing about whether the signature holds; that
// question goes to the trust provider in ov_package_verify.
bool ov_package_is_signed(const ov_package *package) {
    return package != nullptr && package->archive != nullptr &&
           (package->archive->flags & OV_ARCHIVE_FLAG_SIGNED) != 0;
}

const char *ov_package_signature_algorithm(const ov_package *package) {
    return ov_package_is_signed(package) ? text_or_empty(package->archive->signature_algorithm)
                                         : "";
}

const char *ov_package_signer_name(const ov_package *package) {
    return ov_package_is_signed(package) ? text_or_empty(package->archive->signer) : "";
}

// Size and pointer always agree: an unsigned package gives 0 and null. A true is_signed already
// proves that package and archive are non-null, so neither is tested again. The bytes stay with
// the archive.
const uint8_t *ov_package_signature(const ov_package *package, uint64_t *size_out) {
    bool is_signed = ov_package_is_signed(package);
    if (size_out != nullptr)
        *size_out = is_signed ? package->archive->signature_length : 0;
    return is_signed ? package->archive->signature : nullptr;
}

// Zero for a null package or archive. The entry functions rely on this: their index test fails for
// any index then, so they need no null check of their own.
uint64_t ov_package_entry_count(const ov_package *package) {
    return package != nullptr && package->archive != nullptr ? package->archive->entry_count : 0;
}

bool ov_package_entry_at(const ov_package *package, uint64_t index, ov_bundle_entry_info *info) {
    if (info == nullptr)
        return false;
    // Cleared before the index is checked, so a failed call leaves zeros and not the details of an
    // earlier entry.
    memset(info, 0, sizeof *info);
    if (index >= ov_package_entry_count(package))
        return false;
    const ov_archive_entry &entry = package->archive->entries[index];
    // The path and digest are borrowed from the archive and last as long as the open package.
    info->path = entry.path;
    info->kind = entry.kind;
    info->attributes = entry.attributes;
    info->size = entry.size;
    info->sha256 = entry.sha256;
    return true;
}

const uint8_t *ov_package_entry_data(const ov_package *package, uint64_t index,
                                     uint64_t *size_out) {
    // Set to 0 first so that a bad index reports no size along with the null pointer. A caller who
    // must tell a bad index from an entry without bytes should compare with
    // ov_package_entry_count.
    if (size_out != nullptr)
        *size_out = 0;
    if (index >= ov_package_entry_count(package))
        return nullptr;
    const ov_archive_entry &entry = package->archive->entries[index];
    if (size_out != nullptr)
        *size_out = entry.size;
    return entry.data;
}

bool ov_package_extract_entry(const ov_package *package, uint64_t index, const char *destination,
                              ov_package_error *error) {
    // The test also covers a null package, whose entry count is 0, so package->archive can be read
    // below.
    if (index >= ov_package_entry_count(package)) {
        ov_package_fail(error, OV_PACKAGE_INVALID_ARGUMENT, 0,
                        "valid package entry index is required");
        return false;
    }
    ov_archive_error archive_error;
    ov_archive_error_init(&archive_error);
    bool written = ov_archive_extract_entry(package->archive, &package->archive->entries[index],
                                            destination, &archive_error);
    // The archive's record is carried over before it is freed; after a success the caller's error
    // record is left untouched.
    if (!written)
        package_error_from_archive(error, &archive_error);
    ov_archive_error_free(&archive_error);
    return written;
}

// Loads the module anew on each call and hands it to the caller, who frees it with
// ov_bytecode_module_free. Opening and verification both use it as their check that the bytecode
// matches the metadata.
ov_bytecode_module *ov_package_load_module(const ov_package *package, ov_package_error *error) {
    if (package == nullptr || package->archive == nullptr ||
        package->module_index >= package->archive->entry_count) {
        ov_package_fail(error, OV_PACKAGE_INVALID_ARGUMENT, 0, "valid package is required");
        return nullptr;
    }
    const ov_archive *archive = package->archive;
    const ov_archive_entry &entry = archive->entries[package->module_index];
    ov_bytecode_error bytecode_error;
    ov_bytecode_error_init(&bytecode_error);
    // The entry's digest was checked against its bytes when the archive opened.
    ov_bytecode_module *module = ov_bytecode_load_memory_identified(
        entry.data, entry.size, entry.sha256, archive->origin, nullptr, &bytecode_error);
    if (module == nullptr) {
        // The loader's message lives in bytecode_error, so the package error is formatted before
        // that record is freed.
        ov_package_fail(
            error, OV_PACKAGE_INVALID_MODULE, bytecode_error.offset,
            "package bytecode is invalid: %s",
            bytecode_error.message != nullptr ? bytecode_error.message : "bytecode error");
        ov_bytecode_error_free(&bytecode_error);
        return nullptr;
    }
    ov_bytecode_error_free(&bytecode_error);
    char id[65];
    ov_bytecode_module_id_hex(module, id);
    // Exact comparisons: the id in the metadata must be the lowercase form the
    // builder writes, so one module has one metadata text.
    if (strcmp(ov_bytecode_module_name(module), ov_package_module_name(package)) != 0 ||
        strcmp(ov_bytecode_module_version(module), ov_package_module_version(package)) != 0 ||
        strcmp(id, text_or_empty(ov_archive_metadata_get(archive, "module.id"))) != 0 ||
        ov_bytecode_module_required_capabilities(module) != package->required_capabilities) {
        // The module is released on a mismatch, so a caller never holds one whose name, version,
        // id or capabilities differ from what the package states.
        ov_bytecode_module_free(module);
        ov_package_fail(error, OV_PACKAGE_INVALID_MODULE, 0,
                        "package metadata does not match the contained bytecode module");
        return nullptr;
    }
    return module;
}

// The starting policy is permissive: zeroed fields mean no required signature and no provider, and
// the full mask allows any capability. Without the full mask, a zeroed policy would deny each
// package that needs a capability. The size must be set, because ov_package_verify refuses a
// policy smaller than the structure it knows.
ov_package_verify_policy *ov_package_verify_policy_init(ov_package_verify_policy *policy) {
    if (policy == nullptr)
        return nullptr;
    memset(policy, 0, sizeof *policy);
    policy->size = sizeof(ov_package_verify_policy);
    policy->allowed_capabilities = UINT64_MAX;
    return policy;
}

// A null policy is allowed and leaves the module check alone. The checks stop at the first
// failure, and the provider is called only after the capability and signature presence rules have
// passed.
bool ov_package_verify(const ov_package *package, const ov_package_verify_policy *policy,
                       ov_package_error *error) {
    if (package == nullptr || package->archive == nullptr ||
        (policy != nullptr && policy->size < sizeof(ov_package_verify_policy))) {
        ov_package_fail(error, OV_PACKAGE_INVALID_ARGUMENT, 0,
                        "valid package and verification policy are required");
        return false;
    }
    // Keeps the required bits that the policy lacks. Required 5 with allowed 1 leaves 4 and is
    // denied; required 5 with allowed 7 leaves 0 and passes.
    if (policy != nullptr &&
        (package->required_capabilities & ~policy->allowed_capabilities) != 0) {
        ov_package_fail(error, OV_PACKAGE_CAPABILITY_DENIED, 0,
                        "package requires capabilities outside the allowed policy mask");
        return false;
    }
    bool is_signed = ov_package_is_signed(package);
    if (!is_signed && policy != nullptr && policy->require_signature != 0) {
        ov_package_fail(error, OV_PACKAGE_SIGNATURE_REQUIRED, 0,
                        "package signature is required by policy");
        return false;
    }
    // Presence alone was asked so far; only a provider examines a signature.
    if (is_signed && policy != nullptr) {
        const ov_archive *archive = package->archive;
        // A provider that is present is asked even when verify_signature is 0; that field matters
        // just when there is no provider.
        if (policy->trust_provider != nullptr) {
            // Zeroed, so that a provider which refuses without writing a reason leaves an empty
            // text and the fallback wording is used.
            char message[kProviderMessage] = {};
            bool trusted = policy->trust_provider(package, archive->signing_id,
                                                  archive->signature_algorithm, archive->signer,
                                                  archive->signature, archive->signature_length,
                                                  policy->trust_user_data, message, sizeof message);
            // The provider may have filled the whole buffer without a terminator, and the text is
            // printed with %s below.
            message[sizeof message - 1] = '\0';
            if (!trusted) {
                ov_package_fail(error, OV_PACKAGE_INVALID_SIGNATURE, 0,
                                "package signature is not trusted: %s",
                                message[0] != '\0' ? message : "trust provider rejected it");
                return false;
            }
        } else if (policy->verify_signature != 0) {
            // With no provider nothing here can examine the signature, so the request fails
            // instead of passing unanswered.
            ov_package_fail(error, OV_PACKAGE_INVALID_SIGNATURE, 0,
                            "signature verification was requested without a trust provider");
            return false;
        }
    }
    // Loads the bytecode again and compares it with the metadata, as at opening. The error is
    // filled in by the loader, and the module is freed since only the outcome counts.
    ov_bytecode_module *module = ov_package_load_module(package, error);
    if (module == nullptr)
        return false;
    ov_bytecode_module_free(module);
    return true;
}

// The upper bound for the index of ov_package_native_at with the same system and architecture.
// Unknown or null names give 0, not an error.
uint64_t ov_package_native_count(const ov_package *package, const char *os, const char *arch) {
    if (!native_names_valid(os, arch))
        return 0;
    uint64_t count = 0;
    uint64_t entries = ov_package_entry_count(package);
    // For a null package `entries` is 0, so the loop body, which reads package->archive, is not
    // reached.
    for (uint64_t i = 0; i < entries; ++i) {
        if (native_matches(&package->archive->entries[i], os, arch))
            ++count;
    }
    return count;
}

bool ov_package_native_at(const ov_package *package, const char *os, const char *arch,
                          uint64_t index, ov_package_native_file *file) {
    if (file == nullptr)
        return false;
    memset(file, 0, sizeof *file);
    if (!native_names_valid(os, arch))
        return false;
    uint64_t entries = ov_package_entry_count(package);
    for (uint64_t i = 0; i < entries; ++i) {
        const ov_archive_entry &entry = package->archive->entries[i];
        if (!native_matches(&entry, os, arch))
            continue;
        // `index` counts down over matching entries alone, since the others were skipped above.
        // With index 2 the first two matches lower it to 1 and 0, and the third is taken. The
        // order is that of the archive's entries.
        if (index-- != 0)
            continue;
        file->path = entry.path;
        // These are the caller's own pointers, not copies, so both strings must outlive the use of
        // `file`. The path and file name point into the archive.
        file->os = os;
        file->arch = arch;
        // Skips the prefix that native_matches has just confirmed. For "native/linux-x86_64/a.so"
        // that is 7 + 5 + 1 + 6 + 1 = 20 characters, leaving "a.so"; further directories would
        // stay part of the name.
        file->file_name = entry.path + 7 + strlen(os) + 1 + strlen(arch) + 1;
        file->size = entry.size;
        return true;
    }
    return false;
}
