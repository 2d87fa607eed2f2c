/*
 * Builds, reads and patches bytecode images for tests, held as byte vectors with a 64-byte header
 * and a payload of little-endian fields. Images come from encode(), which runs the writer on an IR
 * module, or from raw_payload, which appends fields by hand and gets its header in finish().
 * layout_of() walks a payload to find the metadata section, and without_metadata() uses those
 * offsets to cut it out. Code that changes payload bytes or length has to end with
 * refresh_header(), so that the stored sizes and CRC match the contents again.
 */
#include "vm/support/bytecode_images.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "runtime/crc32.h"
#include "vm/support/ir_builder.h"
#include "runtime/support/capture_stream.h"

namespace zt {

// The spec keeps the pointers it is given, so the strings must outlive it.
ov_bytecode_import_spec import_spec(const char *module, const char *symbol, uint32_t kind,
                                    const char *local_name, const char *constraint) {
    ov_bytecode_import_spec spec;
    ov_bytecode_import_spec_init(&spec);
    spec.module = module;
    spec.symbol = symbol;
    spec.kind = kind;
    spec.local_name = local_name;
    spec.constraint = constraint;
    return spec;
}

ov_bytecode_export_spec export_spec(const char *symbol, uint32_t kind, const char *target) {
    ov_bytecode_export_spec spec;
    ov_bytecode_export_spec_init(&spec);
    spec.symbol = symbol;
    spec.kind = kind;
    spec.target = target;
    return spec;
}

bytes encode(const ov_ir_module *module, const ov_bytecode_write_options *options) {
    bc_error error;
    uint8_t *image = nullptr;
    uint64_t size = 0;
    if (!encode_ir_image(module, options, &image, &size, error.get())) {
        ADD_FAILURE() << "encoding failed: " << error.code() << " " << error.message();
        return {};
    }
    // The vector takes a copy, so the encoder's buffer must be released here, with free() rather
    // than delete.
    bytes out(image, image + size);
    free(image);
    return out;
}

module_ptr load(const bytes &image, ov_bytecode_error *error,
                const ov_bytecode_load_options *options) {
    return module_ptr(ov_bytecode_load_memory(image.data(), image.size(), nullptr, options, error));
}

// Twice is built first because Main needs its id for the call. Main stores Twice(21), which is 42,
// in its local and returns it.
ov_ir_module *sample_module() {
    ir_builder b("src/app/sample.zarno");
    b.global("Counter", "INTEGER");
    fn_builder twice = b.function("Twice");
    uint32_t x = twice.param("x", "INTEGER");
    twice.returns("INTEGER");
    twice.at(twice.block("entry"));
    reg value = twice.load(x);
    twice.ret(twice.binary("*", value, twice.integer(2)));

    fn_builder main = b.function("Main", OV_IR_PROCEDURE);
    uint32_t result = main.local("result", "INTEGER");
    main.at(main.block("entry"));
    main.store(result, main.call(twice.id(), {main.integer(21)}));
    main.ret(main.load(result));

    uint32_t point = b.klass("Point");
    fn_builder norm = b.function("Norm", OV_IR_METHOD, "Point");
    norm.receiver();
    norm.at(norm.block("entry"));
    norm.ret(norm.integer(0));
    b.method(point, "Norm", norm.id());
    return b.take();
}

// Bytes are widened before shifting, since a top byte of 0x80 or more would not fit an int after
// << 24. Bytes 04 03 02 01 read as 0x01020304. Nothing checks bounds, so offset + 3 must lie
// inside the image.
uint32_t get_u32(const bytes &image, size_t offset) {
    return uint32_t{image[offset]} | uint32_t{image[offset + 1]} << 8 |
           uint32_t{image[offset + 2]} << 16 | uint32_t{image[offset + 3]} << 24;
}

void put_u16(bytes &image, size_t offset, uint16_t value) {
    image[offset] = static_cast<uint8_t>(value);
    image[offset + 1] = static_cast<uint8_t>(value >> 8);
}

void put_u32(bytes &image, size_t offset, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        image[offset + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

void put_u64(bytes &image, size_t offset, uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        image[offset + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

// The CRC covers the payload alone, so later header edits do not disturb it. The image must hold
// at least 64 bytes, or the subtraction wraps around.
void refresh_header(bytes &image) {
    put_u64(image, 24, image.size());
    put_u64(image, 40, image.size() - 64);
    put_u32(image, 48, ov_crc32(image.data() + 64, image.size() - 64));
}

namespace {

// Walks the payload's leading fields; offsets are payload offsets.
struct walker {
    const bytes &image;
    size_t at;  // payload offset
    uint32_t u32() {
        uint32_t value = get_u32(image, 64 + at);
        at += 4;
        return value;
    }
    // C++17 evaluates the right side first, so `at` is already past the length word when the
    // length is added: "m.zs" at 4 moves it to 8, then 12.
    void skip_string() { at += u32(); }
};

}  // namespace

// Starts at 4 to step over the IR format word. For empty_module_image() the metadata begins at 12,
// the import count is at 30, the export count at 34 and the end at 50. Lengths are followed
// unchecked, so the image must be well formed.
payload_layout layout_of(const bytes &image) {
    walker w{image, 4};
    w.skip_string();  // source name
    payload_layout layout{w.at, w.at, 0, 0};
    if (image[10] == 0) {
        return layout;
    }
    w.skip_string();  // name
    w.skip_string();  // version
    w.at += 8;        // capabilities
    layout.import_count_at = w.at;
    uint32_t imports = w.u32();
    for (uint32_t i = 0; i < imports; ++i) {
        for (int s = 0; s < 4; ++s) {
            w.skip_string();
        }
        w.at += 4 + 1 + 3;
    }
    layout.export_count_at = w.at;
    uint32_t exports = w.u32();
    for (uint32_t i = 0; i < exports; ++i) {
        w.skip_string();
        w.skip_string();
        w.at += 8;
    }
    w.skip_string();  // algorithm
    w.skip_string();  // signer
    w.skip_string();  // signature blob has the same shape
    layout.metadata_end = w.at;
    return layout;
}

// Keeps the payload on both sides of the section. The 62-byte payload of empty_module_image()
// shrinks to 12 + 12 = 24 bytes; a minor 0 image loses nothing, as begin equals end.
bytes without_metadata(const bytes &image) {
    payload_layout layout = layout_of(image);
    bytes out(image.begin(), image.begin() + 64 + layout.metadata_begin);
    out.insert(out.end(), image.begin() + 64 + layout.metadata_end, image.end());
    put_u16(out, 10, 0);
    refresh_header(out);
    return out;
}

raw_payload &raw_payload::u8(uint8_t value) {
    bytes_.push_back(value);
    return *this;
}

raw_payload &raw_payload::u16(uint16_t value) {
    return u8(static_cast<uint8_t>(value)).u8(static_cast<uint8_t>(value >> 8));
}

raw_payload &raw_payload::u32(uint32_t value) {
    return u16(static_cast<uint16_t>(value)).u16(static_cast<uint16_t>(value >> 16));
}

raw_payload &raw_payload::u64(uint64_t value) {
    return u32(static_cast<uint32_t>(value)).u32(static_cast<uint32_t>(value >> 32));
}

// A length word, then the bytes with no terminator, which is the shape skip_string() expects.
raw_payload &raw_payload::str(const std::string &text) {
    u32(static_cast<uint32_t>(text.size()));
    bytes_.insert(bytes_.end(), text.begin(), text.end());
    return *this;
}

raw_payload &raw_payload::span() {
    return str("m.zs").u64(0).u32(1).u32(1).u32(1);
}

// The flag must agree with the minor given to finish(), because layout_of() decides from the
// header whether the section is there.
raw_payload &raw_payload::preamble(bool metadata) {
    u32(1).str("m.zs");
    if (metadata) {
        str("m").str("1").u64(0);
    }
    return *this;
}

raw_payload &raw_payload::no_signature() {
    return str("").str("").u32(0);
}

raw_payload &raw_payload::function(uint32_t id, const std::string &name, uint16_t flags) {
    u32(id).u16(OV_IR_FUNCTION).u16(flags).str(name).str(name).str("").str("ANY").span();
    // slots, parameters, captures, receiver, blocks, entry, registers, iterators
    u32(0).u32(0).u32(0).u32(OV_IR_NONE).u32(1).u32(0).u32(1).u32(0);
    u32(0).str("entry.0").u32(2);
    // const.integer 7 -> %0
    u16(OV_IR_CONST_INTEGER).u16(0).u32(0).u32(OV_IR_NONE).u32(OV_IR_NONE).u32(OV_IR_NONE);
    // Both instruction records use the same field order; the 7 here is the constant, and fields an
    // instruction does not need are still written.
    u64(7).u64(0).u8(0).u32(0).u16(0).u8(0).str("").str("").u32(0).span();
    // return %0
    u16(OV_IR_RETURN).u16(0).u32(OV_IR_NONE).u32(0).u32(OV_IR_NONE).u32(OV_IR_NONE);
    u64(0).u64(0).u8(0).u32(0).u16(0).u8(0).str("").str("").u32(0).span();
    return *this;
}

bytes raw_payload::finish(uint16_t minor, uint16_t abi) const {
    bytes image(64, 0);
    // Eight bytes take in the literal's terminating NUL after its seven letters.
    memcpy(image.data(), "ORVELBC", 8);
    put_u16(image, 8, 1);
    put_u16(image, 10, minor);
    put_u32(image, 12, 64);
    put_u32(image, 16, 1);
    put_u32(image, 20, 0x01020304u);
    put_u64(image, 32, 64);
    put_u32(image, 52, 1);
    put_u16(image, 56, 1);
    put_u16(image, 58, abi);
    image.insert(image.end(), bytes_.begin(), bytes_.end());
    // Comes after the payload is appended, because the sizes and CRC are computed from the whole
    // image.
    refresh_header(image);
    return image;
}

scratch_dir::scratch_dir() {
    const char *base = getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/zarno-vm.XXXXXX";
    // mkdtemp() replaces the X's in place, so `pattern` holds the real path afterwards.
    if (mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "cannot create a scratch directory";
    }
    path_ = pattern;
}

scratch_dir::~scratch_dir() {
    std::error_code ignored;
    // The error_code overload reports file system errors without throwing, which would end the
    // program from a destructor.
    std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> scratch_dir::entries() const {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto &entry : std::filesystem::directory_iterator(path_, ignored)) {
        names.push_back(entry.path().filename().string());
    }
    // Directory order is unspecified; sorting lets tests compare against a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

bytes empty_module_image() {
    raw_payload p;
    p.preamble().u32(0).u32(0).no_signature().u32(0).u32(0).u32(0);
    return p.finish();
}

}  // namespace zt
