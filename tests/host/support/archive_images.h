// An archive assembler for tests, written apart from the builder: it lays out
// exactly what it is given (unsorted, duplicated or invalid content included)
// with correct sizes, digests and id, so that tests can reach every check of
// the reader and compare the builder's output with an independent encoding.
#ifndef ZARNO_TESTS_HOST_ARCHIVE_IMAGES_H
#define ZARNO_TESTS_HOST_ARCHIVE_IMAGES_H

#include <stdint.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace archive_test {

using bytes = std::vector<uint8_t>;

struct raw_entry {
    std::string path;
    std::string data;
    uint32_t kind = 2;
    uint32_t attributes = 0;
};

struct raw_signature {
    std::string algorithm;
    std::string signer;
    std::string signature;
};

struct raw_archive {
    uint32_t kind = 1;  // 1 package, 2 application
    std::vector<std::pair<std::string, std::string>> fields;
    std::vector<raw_entry> entries;
    std::optional<raw_signature> signature;
};

// Encodes the archive in the given order.
bytes assemble(const raw_archive &archive);

// Where the regions of an image start, read from its header.
struct layout {
    uint64_t metadata_at;
    uint64_t table_at;
    uint64_t data_at;
    uint64_t signature_at;  // the content end
};
layout layout_of(const bytes &image);

uint32_t get_u32(const bytes &image, uint64_t at);
uint64_t get_u64(const bytes &image, uint64_t at);
void put_u32(bytes &image, uint64_t at, uint32_t value);
void put_u64(bytes &image, uint64_t at, uint64_t value);

// Recomputes the archive id from the header's counts and sizes, so that a
// mutation reaches the checks behind the id.
void reseal(bytes &image);

// A signed package of two fields and two entries ("a.txt", "dir/b.bin").
raw_archive sample_archive();

// A fresh directory under the build tree for one test; removed first if left over.
std::string scratch_directory(const std::string &name);

std::string read_whole(const std::string &path);

}  // namespace archive_test

#endif  // ZARNO_TESTS_HOST_ARCHIVE_IMAGES_H
