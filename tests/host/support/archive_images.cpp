/*
 * Builds archive images byte by byte and lets tests read, change and re-hash them. assemble
 * collects the metadata, entry table and data in separate buffers, because the 128-byte header in
 * front of them states their sizes, then joins the parts and has reseal write the id. layout_of
 * turns the header's sizes back into offsets for the get and put helpers. After a change to hashed
 * bytes, reseal must run again before the id matches.
 */
#include "host/support/archive_images.h"

#include <string.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "runtime/sha256.h"

namespace archive_test {

namespace {

void append_u32(bytes &out, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out.push_back((uint8_t)(value >> (8 * i)));
}

void append_u64(bytes &out, uint64_t value) {
    for (int i = 0; i < 8; ++i)
        out.push_back((uint8_t)(value >> (8 * i)));
}

void append_text(bytes &out, const std::string &text) {
    out.insert(out.end(), text.begin(), text.end());
}

}  // namespace

uint32_t get_u32(const bytes &image, uint64_t at) {
    uint32_t value = 0;
    // Starts at the highest byte, so each shift makes room for the next lower one: the bytes 28 01
    // 00 00 (hex) give 0x128, or 296. An index past the end throws, because at checks it.
    for (int i = 3; i >= 0; --i)
        value = value << 8 | image.at(at + i);
    return value;
}

uint64_t get_u64(const bytes &image, uint64_t at) {
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    return (uint64_t)get_u32(image, at) | (uint64_t)get_u32(image, at + 4) << 32;
}

void put_u32(bytes &image, uint64_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        image.at(at + i) = (uint8_t)(value >> (8 * i));
}

void put_u64(bytes &image, uint64_t at, uint64_t value) {
    for (int i = 0; i < 8; ++i)
        image.at(at + i) = (uint8_t)(value >> (8 * i));
}

// Sizes are taken from the header as they stand, so changing one moves the regions after it. For
// sample_archive the sizes 40, 142 and 11 put the table at 168, the data at 310 and the signature
// at 321.
layout layout_of(const bytes &image) {
    layout where;
    where.metadata_at = 128;
    where.table_at = 128 + get_u64(image, 24);
    where.data_at = where.table_at + get_u64(image, 32);
    where.signature_at = where.data_at + get_u64(image, 40);
    return where;
}

// The hash covers a 40-byte prefix and then the content from byte 128. The signature flag, the
// stored offsets and the signature block stay out of it, so changing those needs no new id. The
// three sizes must describe bytes the image has, as these iterator ranges are not bounds checked.
void reseal(bytes &image) {
    bytes message(image.begin(), image.begin() + 8);
    // A constant, not the header's bytes 8 to 11, so altering those bytes leaves the id unchanged.
    append_u32(message, 1);
    append_u32(message, get_u32(image, 20));
    message.insert(message.end(), image.begin() + 24, image.begin() + 48);
    uint64_t end = 128 + get_u64(image, 24) + get_u64(image, 32) + get_u64(image, 40);
    message.insert(message.end(), image.begin() + 128, image.begin() + end);
    ov_sha256(message.data(), message.size(), image.data() + 64);
}

bytes assemble(const raw_archive &archive) {
    bytes metadata;
    append_u32(metadata, (uint32_t)archive.fields.size());
    for (const auto &[key, value] : archive.fields) {
        append_u32(metadata, (uint32_t)key.size());
        append_u32(metadata, (uint32_t)value.size());
        append_text(metadata, key);
        append_text(metadata, value);
    }
    bytes table;
    bytes data;
    for (const raw_entry &entry : archive.entries) {
        // A record is 64 fixed bytes followed by the path, so "a.txt" takes 69.
        append_u32(table, (uint32_t)entry.path.size());
        append_u32(table, entry.kind);
        append_u32(table, entry.attributes);
        append_u32(table, 0);
        // Relative to the data region, and taken before this entry's data is appended: in
        // sample_archive 0 for "alpha", then 5 for "bravo!".
        append_u64(table, data.size());
        append_u64(table, entry.data.size());
        uint8_t digest[32];
        ov_sha256(entry.data.data(), entry.data.size(), digest);
        table.insert(table.end(), digest, digest + 32);
        append_text(table, entry.path);
        append_text(data, entry.data);
    }
    bytes block;
    if (archive.signature) {
        append_u32(block, (uint32_t)archive.signature->algorithm.size());
        append_u32(block, (uint32_t)archive.signature->signer.size());
        append_u32(block, (uint32_t)archive.signature->signature.size());
        append_u32(block, 0);
        append_text(block, archive.signature->algorithm);
        append_text(block, archive.signature->signer);
        append_text(block, archive.signature->signature);
    }
    uint64_t content_end = 128 + metadata.size() + table.size() + data.size();
    bytes image;
    // The literal has seven characters; the length of 8 also takes its terminating zero as the
    // eighth byte.
    append_text(image, std::string(archive.kind == 1 ? "OVPKG11" : "OVAPP11", 8));
    image.push_back(1);
    image.push_back(0);
    image.push_back(0);
    image.push_back(0);
    append_u32(image, 128);
    append_u32(image, archive.signature ? 1 : 0);
    append_u32(image, (uint32_t)archive.entries.size());
    append_u64(image, metadata.size());
    append_u64(image, table.size());
    append_u64(image, data.size());
    append_u64(image, content_end);
    append_u64(image, content_end + block.size());
    image.resize(96, 0);  // id, filled by reseal
    // Without a signature this offset is 0 and the two ends written above are equal. The four
    // fields from here fill bytes 96 to 127, so the content starts at 128, where reseal and
    // layout_of look for it.
    append_u64(image, archive.signature ? content_end : 0);
    append_u64(image, block.size());
    append_u64(image, 0);
    append_u64(image, 0);
    image.insert(image.end(), metadata.begin(), metadata.end());
    image.insert(image.end(), table.begin(), table.end());
    image.insert(image.end(), data.begin(), data.end());
    image.insert(image.end(), block.begin(), block.end());
    reseal(image);
    return image;
}

raw_archive sample_archive() {
    raw_archive archive;
    archive.kind = 1;
    archive.fields = {{"name", "demo"}, {"version", "1.0.0"}};
    archive.entries = {{"a.txt", "alpha", 2, 0}, {"dir/b.bin", "bravo!", 1, 7}};
    archive.signature = raw_signature{"ed25519", "tester", "SIG!"};
    return archive;
}

std::string scratch_directory(const std::string &name) {
    std::filesystem::path path = std::filesystem::path(ZARNO_BUILD_DIR) / "test-scratch" / name;
    // Does nothing when the directory is absent. Tests that run at the same time need different
    // names, or one deletes the other's files.
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
    return path.string();
}

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string read_whole(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace archive_test
