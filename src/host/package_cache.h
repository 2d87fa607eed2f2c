// The package cache: a per-user directory of verified packages, each at a
// path fixed by its identity, and an index file that lists them.
//
// Tree under the root:
//
//   index.ovcache                               the index (below)
//   v1/<package name>/<version>/<archive id>.zpkg   one package; the id is 64
//                                               lowercase hex digits
//
// Lookups never read the index: a package's path follows from its identity,
// and the package found there is opened and compared with that identity. The
// index is for people and tools that list the cache.
//
// Index file (UTF-8, LF line ends), written exactly as:
//
//   # Zarno package cache 1; deterministic index
//   cache_version = 1
//   <per record, sorted by name, then version, then id, byte-wise:>
//   <empty line>
//   [[package]]
//   name = "<name>"
//   version = "<version>"
//   id = "<archive id>"
//   path = "<path relative to the root>"
//
// Folder names come from package metadata or from the caller, so a name or
// version that would leave its folder ("." or ".." segments, empty segments,
// a leading "/", a "\") is refused, as is one the index cannot hold (a
// control byte or a double quote). A name such as "my.mod/x" nests and is fine.
//
// The cache takes no lock. Two adds in different threads write different
// temporary index files and the last rename wins; an add in another process at
// the same time may lose the other's index record, while both package files
// stay in place.
#ifndef ZARNO_HOST_PACKAGE_CACHE_H
#define ZARNO_HOST_PACKAGE_CACHE_H

#include <stdio.h>

#include "host/package.h"

struct ov_package_cache;

// The default root as a new heap text (caller frees): ZARNO_PACKAGE_CACHE (or
// ORVEL_PACKAGE_CACHE when the first is unset; an empty ZARNO_ value hides it)
// when not empty, else $HOME/.zarno/cache when HOME is set and not empty,
// else the relative ".zarno/cache".
char *ov_package_default_cache_path(void);

// Creates `root` and its parents (mode 0775 less the umask) and returns a new
// handle (free with ov_package_cache_close), or null with the error filled.
[[nodiscard]] ov_package_cache *ov_package_cache_open(const char *root, ov_package_error *error);
void ov_package_cache_close(ov_package_cache *cache);  // null ignored
// The root (borrowed); "" for null.
const char *ov_package_cache_root(const ov_package_cache *cache);

// Opens and verifies the package at `package_path` (default policy), stores a
// copy of the verified bytes in the tree, and records it in the index.
// `stored_path_out` (may be null) is set to null first, then to the stored
// file's full path (new heap text) on success.
[[nodiscard]] bool ov_package_cache_add(ov_package_cache *cache, const char *package_path,
                                        char **stored_path_out, ov_package_error *error);

// The full path (new heap text) of the cached package with exactly this name,
// version and archive id, or null. The id must be the lowercase form to be
// found.
[[nodiscard]] char *ov_package_cache_find_exact(const ov_package_cache *cache, const char *name,
                                                const char *version, const char *id,
                                                ov_package_error *error);

// Writes the module file of the cached package (name, version, id) to
// `destination` when its module id equals `module_id` (lowercase hex).
[[nodiscard]] bool ov_package_cache_restore_module(const ov_package_cache *cache, const char *name,
                                                   const char *version, const char *id,
                                                   const char *module_id, const char *destination,
                                                   ov_package_error *error);

// Prints the index, sorted, to `stream` (standard output when null).
[[nodiscard]] bool ov_package_cache_print(const ov_package_cache *cache, FILE *stream,
                                          ov_package_error *error);

#endif  // ZARNO_HOST_PACKAGE_CACHE_H
