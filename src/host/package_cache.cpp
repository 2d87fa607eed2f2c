// The package cache's operations: opening a root, adding verified packages,
// exact lookups, restoring module files, and printing the index.
//
// A package's place is "v1/<name>/<version>/<archive id>.zpkg" under the
// root. Name and version come from package metadata or from the caller, so
// before they become folders they must pass the relative path rule (no "." or
// ".." segment, no empty segment, no leading "/", no "\", no control byte) and
// hold no double quote, which the index cannot carry. Together with the fixed
// "v1/" prefix and a hex file name, every joined path stays under the root.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "host/package_cache.h"
#include "host/package_cache_internal.h"
#include "host/package_internal.h"
#include "runtime/platform/platform.h"
#include "runtime/semver.h"
#include "runtime/text_format.h"

// Stores verified package files in a folder tree keyed by name, version and archive id, and keeps
// an index of them at the root. Adding a package opens and verifies it, writes its bytes to the
// path derived from its identity, then records that identity in the index. Lookup and restore
// rebuild the same path and open the file directly without consulting the index, which only adding
// and printing read. A handle holds nothing but its two owned paths, so the index is read afresh
// from disk for each add or print.
struct ov_package_cache {
    char *root;        // owned
    char *index_path;  // owned: root joined with "index.ovcache"
};

namespace {

constexpr char kIndexName[] = "index.ovcache";
constexpr char kDefaultRelativeRoot[] = ".zarno/cache";

// The path rule runs first, so the quote search sees only text that has already passed it.
bool cache_folder_name_valid(const char *text) {
    return ov_archive_valid_relative_path(text) && strchr(text, '"') == nullptr;
}

// Refuses a name or version that cannot be a folder of the cache; `what`
// ("name", "version") names it in the message.
bool check_folder_name(const char *text, const char *what, ov_package_error *error) {
    if (cache_folder_name_valid(text))
        return true;
    // A null text is printed as an empty string, because passing null to %s is undefined.
    ov_package_fail(error, OV_PACKAGE_INVALID_ARGUMENT, 0,
                    "package %s '%s' cannot be used as a package cache folder", what,
                    text != nullptr ? text : "");
    return false;
}

// "v1/<name>/<version>/<id>.zpkg" as a new heap text.
char *relative_package_path(const char *name, const char *version, const char *id) {
    // For example, "json" and "1.2.0" give "v1/json/1.2.0/<id>.zpkg". The add path uses this one
    // text both for the file on disk and for the index record, so the two agree.
    return ov_text_format("", "v1/%s/%s/%s.zpkg", name, version, id);
}

// The cached package with exactly this identity, opened, with its full path
// in *path_out (caller frees); null with the error filled.
ov_package *open_exact(const ov_package_cache *cache, const char *name, const char *version,
                       const char *id, char **path_out, ov_package_error *error) {
    *path_out = nullptr;
    if (cache == nullptr) {
        ov_package_fail(error, OV_PACKAGE_INVALID_ARGUMENT, 0, "package cache is required");
        return nullptr;
    }
    // The null test on the name must come before its first byte is read.
    if (name == nullptr || name[0] == '\0' || !ov_semver_is_valid(version) || !hex_id_valid(id)) {
        ov_package_fail(error, OV_PACKAGE_INVALID_ARGUMENT, 0,
                        "cache lookup requires package name, strict version, and SHA-256 ID");
        return nullptr;
    }
    // Both texts must pass before the join: a name such as "../../x" would otherwise give
    // "v1/../../x/...", which climbs above the root.
    if (!check_folder_name(name, "name", error) || !check_folder_name(version, "version", error))
        return nullptr;
    char *relative = relative_package_path(name, version, id);
    char *path = ov_platform_path_join(cache->root, relative);
    free(relative);
    // A failed join is reported as not found, just like an absent file; free accepts the null
    // path.
    if (path == nullptr || !ov_platform_file_exists(path)) {
        free(path);
        ov_package_fail(error, OV_PACKAGE_NOT_FOUND, 0,
                        "package %s %s with ID %s is not present in the local cache", name, version,
                        id);
        return nullptr;
    }
    ov_package *package = ov_package_open(path, error);
    if (package == nullptr) {
        free(path);
        return nullptr;
    }
    // Room for 64 hex digits and the terminating NUL.
    char found_id[65];
    ov_package_id_hex(package, found_id);
    // The file's place does not prove its content, so the identity is read back from the opened
    // package. The comparison is exact and found_id is in lower case, so an id given with
    // upper-case digits cannot match.
    if (strcmp(ov_package_name(package), name) != 0 ||
        strcmp(ov_package_version(package), version) != 0 || strcmp(found_id, id) != 0) {
        ov_package_close(package);
        free(path);
        ov_package_fail(error, OV_PACKAGE_IDENTITY_MISMATCH, 0,
                        "cached package identity does not match the requested lock record");
        return nullptr;
    }
    *path_out = path;
    return package;
}

// Adds {name, version, id, relative} to the index unless that identity is
// listed already, and rewrites the index sorted.
bool record_in_index(const ov_package_cache *cache, const char *name, const char *version,
                     const char *id, const char *relative, ov_package_error *error) {
    // Reads the whole index, adds the record in memory if needed and writes the whole list back.
    cache_record_list list;
    if (!read_cache_index(cache->index_path, &list, error))
        return false;
    bool listed = false;
    // Identity is name, version and id together; the stored path is not compared. Adding the same
    // package twice keeps one record, while the same name and version with a different id gets a
    // second one.
    for (size_t i = 0; i < list.count && !listed; ++i) {
        const ov_package_cache_record &record = list.items[i];
        listed = strcmp(record.name, name) == 0 && strcmp(record.version, version) == 0 &&
                 strcmp(record.id, id) == 0;
    }
    if (!listed) {
        // The list gets its own heap copies, because the name and version are borrowed from the
        // open package and the other texts belong to the caller.
        ov_cache_record_list_append(&list, ov_xstrdup(name), ov_xstrdup(version), ov_xstrdup(id),
                                    ov_xstrdup(relative));
    }
    ov_cache_record_list_sort(&list);
    bool written = ov_write_cache_index(cache->index_path, cache->root, &list, error);
    ov_cache_record_list_free(&list);
    return written;
}

}  // namespace

// Picks the cache root in order: the configured environment value, the home folder, then a path
// relative to the working directory. An empty variable counts as unset. The result is heap text
// that the caller frees.
char *ov_package_default_cache_path(void) {
    const char *configured =
        ov_platform_getenv_compat("ZARNO_PACKAGE_CACHE", "ORVEL_PACKAGE_CACHE");
    if (configured != nullptr && configured[0] != '\0')
        return ov_xstrdup(configured);
    const char *home = getenv("HOME");
    if (home != nullptr && home[0] != '\0') {
        size_t length = strlen(home);
        // The length is at least 1 here because an empty HOME was ruled out above, so the index
        // cannot wrap.
        bool slash = home[length - 1] == '/';
        // The sizeof counts the NUL, and the extra 1 is for the slash. For "/home/u" that is 7 + 1
        // + 13 = 21 bytes, exactly "/home/u/.zarno/cache" with its NUL; a HOME ending in a slash
        // leaves one byte unused.
        char *path = (char *)ov_xmalloc(length + 1 + sizeof kDefaultRelativeRoot);
        snprintf(path, length + 1 + sizeof kDefaultRelativeRoot, "%s%s%s", home, slash ? "" : "/",
                 kDefaultRelativeRoot);
        return path;
    }
    return ov_xstrdup(kDefaultRelativeRoot);
}

// Creates the root if needed and builds the handle without reading the index, so an unreadable
// index shows up only at the first add or print.
ov_package_cache *ov_package_cache_open(const char *root, ov_package_error *error) {
    if (root == nullptr || root[0] == '\0') {
        ov_package_fail(error, OV_PACKAGE_INVALID_ARGUMENT, 0, "package cache root is required");
        return nullptr;
    }
    if (!ov_platform_create_directories(root)) {
        ov_package_fail(error, OV_PACKAGE_CACHE_ERROR, 0, "cannot create package cache root '%s'",
                        root);
        return nullptr;
    }
    char *index_path = ov_platform_path_join(root, kIndexName);
    if (index_path == nullptr) {
        ov_package_fail(error, OV_PACKAGE_CACHE_ERROR, 0,
                        "cannot construct package cache index path");
        return nullptr;
    }
    // Allocated after the last step that can fail, so the error returns above have no handle to
    // release. The handle then takes over index_path.
    auto *cache = (ov_package_cache *)ov_xcalloc(1, sizeof(ov_package_cache));
    cache->root = ov_xstrdup(root);
    cache->index_path = index_path;
    return cache;
}

void ov_package_cache_close(ov_package_cache *cache) {
    if (cache == nullptr)
        return;
    free(cache->root);
    free(cache->index_path);
    free(cache);
}

// The text is borrowed from the handle and is valid until the cache is closed.
const char *ov_package_cache_root(const ov_package_cache *cache) {
    return cache != nullptr ? cache->root : "";
}

bool ov_package_cache_add(ov_package_cache *cache, const char *package_path, char **stored_path_out,
                          ov_package_error *error) {
    // Cleared before any check, so the caller sees null after every failure.
    if (stored_path_out != nullptr)
        *stored_path_out = nullptr;
    if (cache == nullptr || package_path == nullptr || package_path[0] == '\0') {
        ov_package_fail(error, OV_PACKAGE_INVALID_ARGUMENT, 0,
                        "package cache and package path are required");
        return false;
    }
    ov_package *package = ov_package_open(package_path, error);
    if (package == nullptr)
        return false;
    // The initial policy demands no signature and allows every capability, so what verification
    // contributes here is loading the module and matching it against the metadata.
    ov_package_verify_policy policy;
    ov_package_verify_policy_init(&policy);
    // Both texts are borrowed from the package, which must therefore stay open until the index has
    // been updated.
    const char *name = ov_package_name(package);
    const char *version = ov_package_version(package);
    if (!ov_package_verify(package, &policy, error) || !check_folder_name(name, "name", error) ||
        !check_folder_name(version, "version", error)) {
        ov_package_close(package);
        return false;
    }
    char id[65];
    ov_package_id_hex(package, id);
    char *relative = relative_package_path(name, version, id);
    char *full = ov_platform_path_join(cache->root, relative);
    bool added = full != nullptr;
    if (!added) {
        ov_package_fail(error, OV_PACKAGE_CACHE_ERROR, 0, "cannot construct package cache path");
    } else {
        // The bytes stored are the ones just verified, not a second read of a
        // file that may have changed since.
        ov_archive_error archive_error;
        ov_archive_error_init(&archive_error);
        added = write_bytes_atomic(full, package->archive->image, package->archive->image_size,
                                   &archive_error);
        if (!added)
            package_error_from_archive(error, &archive_error);
        ov_archive_error_free(&archive_error);
    }
    // The file goes first and the index second, so a record is added only once its package is
    // stored. If the index update fails, the file stays in place and an exact lookup can still
    // find it.
    added = added && record_in_index(cache, name, version, id, relative, error);
    free(relative);
    ov_package_close(package);
    // Ownership of the path moves to the caller; clearing full keeps the free below from releasing
    // it.
    if (added && stored_path_out != nullptr) {
        *stored_path_out = full;
        full = nullptr;
    }
    free(full);
    return added;
}

// Opens and checks the package instead of only testing that the file exists, then returns just the
// path, which the caller frees. On failure the path is still null and closing a null package does
// nothing.
char *ov_package_cache_find_exact(const ov_package_cache *cache, const char *name,
                                  const char *version, const char *id, ov_package_error *error) {
    char *path = nullptr;
    ov_package *package = open_exact(cache, name, version, id, &path, error);
    ov_package_close(package);
    return path;
}

bool ov_package_cache_restore_module(const ov_package_cache *cache, const char *name,
                                     const char *version, const char *id, const char *module_id,
                                     const char *destination, ov_package_error *error) {
    // The module id is separate from the archive id: the latter locates the package, the former
    // must match the bytecode inside it.
    if (destination == nullptr || destination[0] == '\0' || !hex_id_valid(module_id)) {
        ov_package_fail(error, OV_PACKAGE_INVALID_ARGUMENT, 0,
                        "module restoration requires destination and expected module ID");
        return false;
    }
    char *path = nullptr;
    ov_package *package = open_exact(cache, name, version, id, &path, error);
    free(path);
    if (package == nullptr)
        return false;
    ov_bytecode_module *module = ov_package_load_module(package, error);
    bool restored = module != nullptr;
    if (restored) {
        char found[65];
        ov_bytecode_module_id_hex(module, found);
        // The id has already been copied into found, so the module can go before the comparison.
        ov_bytecode_module_free(module);
        if (strcmp(found, module_id) != 0) {
            ov_package_fail(error, OV_PACKAGE_IDENTITY_MISMATCH, 0,
                            "cached package contains module ID %s, expected %s", found, module_id);
            restored = false;
        }
    }
    // Copies the stored bytes of the module entry, and only after the id matched, so a mismatch
    // leaves the destination untouched. The package must stay open until this is done, since the
    // bytes belong to it.
    restored =
        restored && ov_package_extract_entry(package, package->module_index, destination, error);
    ov_package_close(package);
    return restored;
}

bool ov_package_cache_print(const ov_package_cache *cache, FILE *stream, ov_package_error *error) {
    if (cache == nullptr) {
        ov_package_fail(error, OV_PACKAGE_INVALID_ARGUMENT, 0, "package cache is required");
        return false;
    }
    cache_record_list list;
    if (!read_cache_index(cache->index_path, &list, error))
        return false;
    // Sorts only the copy in memory, so the listing has a stable order; the index file is not
    // rewritten.
    ov_cache_record_list_sort(&list);
    if (stream == nullptr)
        stream = stdout;
    fprintf(stream, "Zarno package cache: %s\n", cache->root);
    fprintf(stream, "Packages: %zu\n", list.count);
    for (size_t i = 0; i < list.count; ++i) {
        const ov_package_cache_record &record = list.items[i];
        fprintf(stream, "  %s %s %s -> %s\n", record.name, record.version, record.id, record.path);
    }
    ov_cache_record_list_free(&list);
    return true;
}
