// Careful reading and hashing of files that another process may be changing: nothing follows a
// final symbolic link, nothing blocks on a FIFO, only regular files with one link are read, every
// size is bounded before memory is allocated, and a file whose identity or modification time
// changed between the first and the last look is refused rather than retried.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>

#include "failure.h"

namespace quorvelan {

inline constexpr uint64_t kMaxComponentBytes = 268435456;   // 256 MiB, one bundle file
inline constexpr uint64_t kMaxRecordBytes = 4194304;        // 4 MiB, manifest and state files

// The whole content of a file of at most `bound` bytes, or nothing.
std::optional<std::string> ReadBytes(const std::string &path, uint64_t bound, Failure &failure);

// SHA-256 as 64 lowercase hexadecimal characters.
std::string HashData(std::string_view bytes);

// The digest of a file of at most 256 MiB, or nothing.
std::optional<std::string> HashFile(const std::string &path, Failure &failure);

// As HashFile, for the entry `name` of the open folder `dir`. *opened receives what the open
// descriptor reported before hashing, so that a caller judges the file it actually hashed.
std::optional<std::string> HashFileAt(int dir, const char *name, struct stat *opened, Failure &failure);

// Bytes as lowercase hexadecimal, two digits a byte.
std::string HexText(const unsigned char *bytes, size_t size);

// 64 lowercase hexadecimal digits.
bool IsDigestText(std::string_view text);

}  // namespace quorvelan
