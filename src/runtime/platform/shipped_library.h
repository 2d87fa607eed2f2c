// Libraries the host ships beside itself: OpenSSL (libssl, libcrypto), libpq and PCRE2 in the
// folder "lib" beside the executable, found there before the system's.
//
// The executable carries no library path of its own for this: the loader would search such a
// path for the C library at every start, a dozen failed lookups (0.3 ms of a 4 ms start), though
// the shipped libraries are only ever opened later, on first use. The search is made here
// instead, when a library is opened, and covers what the loader's path covered: a library
// shipped beside the executable is taken before the system's, and the shipped libraries one of
// them (or a native module) links against are taken too, as the loader takes an object that
// is already loaded for a dependency of the same name.
#ifndef ZARNO_RUNTIME_SHIPPED_LIBRARY_H
#define ZARNO_RUNTIME_SHIPPED_LIBRARY_H

// dlopen(name, flags) with the search above: a bare file name ("libssl.so.3") is opened from
// "lib" beside the executable when a file of that name is there and loads, else as dlopen
// finds it; a path is opened as it is. The handle, or NULL with dlerror() telling why.
void *ov_platform_shipped_library_open(const char *name, int flags);

#endif  // ZARNO_RUNTIME_SHIPPED_LIBRARY_H
