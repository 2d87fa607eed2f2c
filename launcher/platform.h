// The small platform layer of the launcher on Linux: UUIDs from getrandom, the two atomic renames
// of renameat2, durable flushes, and the check build's seam that stops the process at its n-th
// durable step.
//
// Durable steps are the writes, flushes, renames and removals through which the launcher changes
// what a later run finds on disk. In the check build, QUORVELAN_SEAM_KILL_AT=n kills the process
// with SIGKILL just before its n-th durable step and QUORVELAN_SEAM_FAIL_AT=n makes that step fail
// (as a full disk would), so that tests can cut a transaction at every point it can be cut.
#pragma once

#include <string>

namespace quorvelan {

// A new random UUID in canonical upper-case text (36 characters), or "" when the kernel has no
// randomness to give.
std::string NewUuid();

// Counts a durable step; false when the seam fails it (never outside the check build).
[[nodiscard]] bool DurableStep();
// True when this build has the test seams (QUORVELAN_SEAM_*): only the check build does, so
// that a released launcher cannot be steered by its environment.
bool SeamsAvailable();

// Writes all bytes to an open descriptor, repeating writes a signal interrupted. False after an
// error or a write of nothing. Not itself a durable step: the caller counts the file it writes.
[[nodiscard]] bool WriteAll(int fd, const char *bytes, size_t size);

// fsync of an open descriptor, as one durable step.
[[nodiscard]] bool FlushDescriptor(int fd);

// renameat2 with RENAME_NOREPLACE / RENAME_EXCHANGE, as one durable step; false with errno set.
[[nodiscard]] bool RenameNoReplace(const std::string &from, const std::string &to);
[[nodiscard]] bool RenameExchange(const std::string &a, const std::string &b);

// unlink, as one durable step.
[[nodiscard]] bool RemoveFile(const std::string &path);

// The certificate file the client is pointed at when SSL_CERT_FILE is unset. The check build
// lets QUORVELAN_SEAM_CERT_FILE name another one, since a test machine may have none at the
// fixed place.
std::string CertificateFile();

}  // namespace quorvelan
