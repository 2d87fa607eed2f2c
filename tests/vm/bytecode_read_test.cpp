// The reader's refusals, each with its status, code, offset and message, and
// the loading paths around them: options, files, truncation at every byte.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include "runtime/crc32.h"
#include "vm/bytecode.h"
#include "vm/support/bytecode_images.h"
#include "vm/support/ir_builder.h"
#include "vm/types.h"

namespace {

using zt::bc_error;
using zt::bytes;
using zt::module_ptr;
using zt::raw_payload;

// One image that must be refused, with the exact error expected. For header faults the offset
// counts from the start of the image; for payload faults it counts from the payload's first byte,
// 64 bytes later, and mostly names the position just after the field that was read.
struct failure_case {
    std::string name;
    bytes image;
    uint32_t status;
    std::string code;
    uint64_t offset;
    std::string message;             // a trailing '*' means: the message starts with this
    uint64_t max_total_records = 0;  // non-zero: load with this record limit
};

std::string hex8(uint32_t value) {
    // Eight hex digits and the terminating zero make nine bytes.
    char text[9];
    snprintf(text, sizeof text, "%08x", value);
    return text;
}

bytes sample_image() {
    // The caller owns the sample IR and frees it once it is encoded. The returned bytes do not
    // depend on it.
    ov_ir_module *ir = zt::sample_module();
    bytes image = zt::encode(ir);
    ov_ir_module_free(ir);
    return image;
}

bytes url_request_image() {
    zt::ir_builder b("url.zarno");
    zt::fn_builder main = b.function("Main");
    main.at(main.block("entry"));
    // The call to urlrequest is what makes this module need at least ABI 1.5. A case below then
    // lowers the minor in the header to 4.
    main.ret(main.call_builtin("urlrequest", {main.string("GET"), main.string("u"), main.null()}));
    return zt::encode(b.module());
}

// A module with one function F and the given import and export records.
raw_payload with_function(raw_payload p) {
    // Continues a payload that already ends with its export records: no signature, no globals, no
    // classes, then a function count of 1 and the function itself. The order is that of the
    // format, so the imports and exports must be written first.
    p.no_signature().u32(0).u32(0).u32(1).function(0, "F");
    return p;
}

std::vector<failure_case> failure_cases() {
    std::vector<failure_case> cases;
    const bytes sample = sample_image();
    const size_t payload = sample.size() - 64;
    // Applies a change to a copy, so the cases cannot affect one another. A change inside the
    // header needs no new CRC, since that covers the payload alone; a change to the payload or its
    // length must call refresh_header, or the load ends at an earlier check than the one meant.
    auto patched = [&](auto &&change) {
        bytes image = sample;
        change(image);
        return image;
    };

    cases.push_back({"63 bytes", bytes(sample.begin(), sample.begin() + 63), 6, "OVB5006", 0,
                     "bytecode image is smaller than the 64-byte header"});
    // The header is made to agree with a payload of no bytes, so the refusal comes from the first
    // 4-byte read, at payload offset 0.
    cases.push_back({"valid header, empty payload", patched([](bytes &i) {
                         i.resize(64);
                         zt::refresh_header(i);
                     }),
                     6, "OVB5006", 0, "bytecode ends while reading 4 bytes"});
    cases.push_back({"bad magic", patched([](bytes &i) { i[3] = 'X'; }), 4, "OVB5004", 0,
                     "file is not a Zarno bytecode module"});
    // Both version fields are wrong here. The error must be the one for the format at byte 8, and
    // not the one for the ABI at byte 56.
    cases.push_back({"format minor 4, checked before the ABI", patched([](bytes &i) {
                         zt::put_u16(i, 10, 4);
                         zt::put_u16(i, 58, 13);
                     }),
                     5, "OVB5005", 8, "bytecode format 1.4 is not supported by OVM 1.3"});
    // The minor stays at the sample's 3, which is why the message says 2.3.
    cases.push_back({"format major 2", patched([](bytes &i) { zt::put_u16(i, 8, 2); }), 5,
                     "OVB5005", 8, "bytecode format 2.3 is not supported by OVM 1.3"});
    cases.push_back({"ABI minor 13", patched([](bytes &i) { zt::put_u16(i, 58, 13); }), 5,
                     "OVB5005", 56,
                     "bytecode requires OVM ABI 1.13, but this runtime provides 1.12"});
    // The changed word is at byte 20, yet the expected offset is 12. The reserved word at byte 60
    // gives the same offset, so the layout fields share one report.
    cases.push_back({"wrong byte-order mark",
                     patched([](bytes &i) { zt::put_u32(i, 20, 0x04030201u); }), 7, "OVB5007", 12,
                     "bytecode header contains unsupported layout fields"});
    cases.push_back({"reserved header word", patched([](bytes &i) { i[60] = 1; }), 7, "OVB5007", 12,
                     "bytecode header contains unsupported layout fields"});
    // Flags 3 sets bits 0 and 1. The message names 0x00000002 alone, because bit 0 is a known
    // flag.
    cases.push_back({"unknown header flag", patched([](bytes &i) { zt::put_u32(i, 16, 3); }), 5,
                     "OVB5005", 16, "bytecode module uses unsupported flags 0x00000002"});
    cases.push_back({"image size field",
                     patched([](bytes &i) { zt::put_u64(i, 24, i.size() + 1); }), 6, "OVB5006", 24,
                     "bytecode size fields do not match the supplied image"});
    {
        bytes image = sample;
        uint32_t crc = zt::get_u32(image, 48);
        // Flips one bit of the stored CRC and leaves the payload as it was. The computed value is
        // therefore the original CRC, and the expected one is the flipped value.
        zt::put_u32(image, 48, crc ^ 0x10u);
        cases.push_back(
            {"wrong CRC", image, 9, "OVB5009", 48,
             "payload CRC-32 mismatch: expected " + hex8(crc ^ 0x10u) + ", computed " + hex8(crc)});
    }
    // Size fields and CRC fit the longer payload, so just the decoder can notice the extra byte.
    // It reports the place where decoding ended, which is the original payload length. The next
    // case checks the plural in the message.
    cases.push_back({"one trailing byte", patched([](bytes &i) {
                         i.push_back(0);
                         zt::refresh_header(i);
                     }),
                     7, "OVB5007", payload, "bytecode payload has 1 trailing byte"});
    cases.push_back({"three trailing bytes", patched([](bytes &i) {
                         i.insert(i.end(), 3, 0);
                         zt::refresh_header(i);
                     }),
                     7, "OVB5007", payload, "bytecode payload has 3 trailing bytes"});
    cases.push_back({"string over its limit, refused before its bytes are looked for",
                     patched([](bytes &i) {
                         // The payload starts with the 4-byte IR format, so the first string's
                         // length is at payload offset 4, and the reader is at 8 after reading it.
                         // 0x1000001 is 16777217, one over the limit and far more than the image
                         // holds: looking for the bytes first would give OVB5006 instead.
                         zt::put_u32(i, 64 + 4, 0x1000001u);
                         zt::refresh_header(i);
                     }),
                     8, "OVB5008", 8, "string length 16777217 exceeds loader limit 16777216"});
    {
        bytes image = url_request_image();
        zt::put_u16(image, 58, 4);
        cases.push_back({"understated ABI minor", image, 5, "OVB5005", 58,
                         "new builtin requires OVM ABI 1.5; module understates its requirement"});
    }
    {
        zt::payload_layout layout = zt::layout_of(sample);
        // With a limit of 2 records in total, the sample goes over it when the export count is
        // added. The offset is just after that 4-byte count.
        cases.push_back({"record total over its limit", sample, 8, "OVB5008",
                         layout.export_count_at + 4,
                         "bytecode record count exceeds loader limit of 2", 2});
    }

    // Hand-laid payloads.
    {
        raw_payload p;
        // From here on a payload mostly stops right after the field at fault. Its size is then
        // also the offset at which the reader gives up, and a reader that went on would meet the
        // end of the data and report OVB5006.
        p.u32(2);
        cases.push_back({"IR format 2", p.finish(), 5, "OVB5005", 4,
                         "bytecode requires canonical IR format 2, but this runtime supports 1"});
    }
    {
        raw_payload p;
        // The explicit length 3 keeps the zero byte in the string; without it the literal would
        // end after the m. The offset 8 is where the string's bytes start, after the IR format and
        // the length.
        p.u32(1).str(std::string("m\0s", 3));
        cases.push_back({"string with a zero byte", p.finish(), 7, "OVB5007", 8,
                         "bytecode string contains an embedded NUL byte"});
    }
    {
        raw_payload p;
        p.u32(1).str("m.zs").str("m").str("1.0\x7f");
        cases.push_back({"unprintable version", p.finish(), 7, "OVB5201", p.size(),
                         "module name or version is invalid"});
    }
    {
        raw_payload p;
        // The count is one over the limit and no records follow it, so it must be refused before
        // the first record is read.
        p.preamble().u32(100001);
        cases.push_back({"100001 imports", p.finish(), 8, "OVB5008", p.size(),
                         "import count 100001 exceeds loader limit 100000"});
    }
    {
        raw_payload p;
        // After the optional byte come three reserved bytes, elsewhere written as u16 and u8. Here
        // the middle one is set, and the error is placed after the whole record.
        p.preamble().u32(1).str("lib").str("").str("F").str("F").u32(1).u8(0).u8(0).u8(1).u8(0);
        cases.push_back({"import reserved byte", p.finish(), 7, "OVB5007", p.size(),
                         "reserved bytecode field is not zero"});
    }
    {
        raw_payload p;
        p.preamble().u32(2).str("lib").str("").str("F").str("F").u32(1).u8(0).u16(0).u8(0);
        // The first record is valid and the second has 2 as its optional byte, which shows that
        // the message counts records from 0.
        p.str("lib").str("").str("G").str("G").u32(1).u8(2).u16(0).u8(0);
        cases.push_back({"import optional byte 2", p.finish(), 7, "OVB5202", p.size(),
                         "import record 1 is invalid"});
    }
    {
        raw_payload p;
        p.preamble().u32(1).str("lib").str("").str("F").str("").u32(1).u8(0).u16(0).u8(0);
        cases.push_back({"import without local name", p.finish(), 7, "OVB5202", p.size(),
                         "import record 0 is invalid"});
    }
    {
        raw_payload p;
        p.preamble().u32(0).u32(1).str("F").str("F").u32(7).u32(0);
        cases.push_back(
            {"export kind 7", p.finish(), 7, "OVB5203", p.size(), "export record 0 is invalid"});
    }
    {
        raw_payload p;
        // A signer and one signature byte are given with an empty algorithm. The rule ties the
        // fields together, so it is checked after the signature bytes have been read.
        p.preamble().u32(0).u32(0).str("").str("me").u32(1).u8(9);
        cases.push_back({"signature without algorithm", p.finish(), 7, "OVB5204", p.size(),
                         "signature bytes require algorithm and signer metadata"});
    }
    {
        raw_payload p;
        p.preamble().u32(0).u32(0).str("ed25519").str("me").u32(0x1000001u);
        cases.push_back({"signature over its limit", p.finish(), 8, "OVB5008", p.size(),
                         "binary blob length 16777217 exceeds loader limit 16777216"});
    }
    {
        raw_payload p;
        p.preamble().u32(0).u32(0).no_signature().u32(0).u32(1).u32(5);
        cases.push_back({"class id", p.finish(), 7, "OVB5106", p.size(),
                         "class ID 5 does not match table index 0"});
    }
    {
        raw_payload p;
        // A count of 100000 passes the limit, but no function follows. The refusal must come from
        // the first missing field, the 4-byte function id.
        p.preamble().u32(0).u32(0).no_signature().u32(0).u32(0).u32(100000);
        cases.push_back({"announced functions missing", p.finish(), 6, "OVB5006", p.size(),
                         "bytecode ends while reading 4 bytes"});
    }
    {
        raw_payload p;
        p.preamble().u32(0).u32(0).no_signature().u32(0).u32(0).u32(1);
        // Taken before the function is appended: the error belongs just after its 4-byte id, and
        // not at the end of the payload.
        const size_t at = p.size() + 4;
        p.function(3, "F");
        cases.push_back({"function id", p.finish(), 7, "OVB5103", at,
                         "function ID 3 does not match table index 0"});
    }
    // Fields of the one function F of with_function(), by their offset from
    // the function's first byte.
    const size_t f =
        raw_payload().preamble().u32(0).u32(0).no_signature().u32(0).u32(0).u32(1).size();
    // These positions hold for the bytes that function(0, "F") writes. The logical byte is 36
    // bytes into the instruction, so it is at 108 + 36 = 144 from the function's start.
    constexpr size_t kKind = 4, kFlags = 6, kRegisters = 81, kIterators = 85;
    constexpr size_t kInstruction = 108, kLogical = kInstruction + 36;
    auto function_image = [&](size_t at, const bytes &value, uint16_t minor = 3) {
        bytes image = with_function(raw_payload().preamble().u32(0).u32(0)).finish(minor);
        // Writes the value over a valid function, byte by byte in little-endian order, at 64
        // header bytes plus the function's start plus the field's offset. The header is refreshed
        // afterwards so that the CRC does not hide the fault.
        for (size_t i = 0; i < value.size(); ++i) {
            image[64 + f + at + i] = value[i];
        }
        zt::refresh_header(image);
        return image;
    };
    cases.push_back({"function kind 5", function_image(kKind, {5, 0}), 7, "OVB5103", f + kKind + 2,
                     "invalid function kind 5"});
    cases.push_back({"function flags 2", function_image(kFlags, {2, 0}), 7, "OVB5007",
                     f + kFlags + 2, "function flags contain unsupported bits 0x0002"});
    // Flag bit 0 is accepted or refused by the format minor: the same bytes that mean ASYNC later
    // are an unsupported bit in format 1.1.
    cases.push_back({"ASYNC in format minor 1", function_image(kFlags, {1, 0}, 1), 7, "OVB5007",
                     f + kFlags + 2, "function flags contain unsupported bits 0x0001"});
    // The bytes A1 86 01 00 are 0x000186A1, or 100001, one over the limit.
    cases.push_back({"register count over the function limit",
                     function_image(kRegisters, {0xA1, 0x86, 0x01, 0x00}), 8, "OVB5008",
                     f + kRegisters + 4,
                     "function register count 100001 exceeds loader limit 100000"});
    // The largest 32-bit value must be printed as unsigned and compared without wrapping round to
    // a small number.
    cases.push_back({"iterator count over the function limit",
                     function_image(kIterators, {0xFF, 0xFF, 0xFF, 0xFF}), 8, "OVB5008",
                     f + kIterators + 4,
                     "function iterator count 4294967295 exceeds loader limit 100000"});
    // The opcode and the reserved half-word behind it are both read before either is checked, so
    // this case and the next report 4 bytes into the instruction.
    cases.push_back({"opcode 47", function_image(kInstruction, {47, 0}), 7, "OVB5102",
                     f + kInstruction + 4, "unknown bytecode opcode 47"});
    cases.push_back({"instruction reserved half-word", function_image(kInstruction + 2, {1, 0}), 7,
                     "OVB5007", f + kInstruction + 4, "instruction reserved field is not zero"});
    cases.push_back({"logical byte 2", function_image(kLogical, {2}), 7, "OVB5007",
                     f + kLogical + 1, "logical instruction field must be zero or one"});
    // The logical byte is followed by seven reserved bytes. One in the middle is set, and the
    // error is placed after the last of them, at 36 + 8 = 44 bytes into the instruction.
    cases.push_back({"instruction reserved bytes", function_image(kLogical + 3, {1}), 7, "OVB5007",
                     f + kLogical + 8, "instruction reserved field is not zero"});

    // Verification, after a complete decoding: offset 0.
    {
        raw_payload p;
        // Fmt and FMT clash because local names are compared without regard to case. The message
        // quotes the first spelling. The last u32(0) of the second record's line is the export
        // count.
        p.preamble().u32(2).str("lib").str("").str("Format").str("Fmt").u32(1).u8(0).u16(0).u8(0);
        p.str("lib").str("").str("Other").str("FMT").u32(1).u8(0).u16(0).u8(0).u32(0);
        cases.push_back({"duplicate import local name", with_function(std::move(p)).finish(), 10,
                         "OVB5202", 0, "duplicate import local name 'Fmt'"});
    }
    {
        raw_payload p;
        // The export names F, whose id is 0, but gives id 1. Name and id must agree.
        p.preamble().u32(0).u32(1).str("F").str("F").u32(OV_MODULE_SYMBOL_FUNCTION).u32(1);
        cases.push_back({"export id that is not its target's", with_function(std::move(p)).finish(),
                         10, "OVB5203", 0,
                         "export 0 does not resolve to its declared local target"});
    }
    {
        raw_payload p;
        p.preamble().u32(0).u32(2).str("F").str("F").u32(OV_MODULE_SYMBOL_FUNCTION).u32(0);
        // Both exports point correctly at function 0, so the sole fault is that F and f are the
        // same symbol when case is ignored.
        p.str("f").str("F").u32(OV_MODULE_SYMBOL_FUNCTION).u32(0);
        cases.push_back({"duplicate export symbol", with_function(std::move(p)).finish(), 10,
                         "OVB5203", 0, "duplicate export symbol 'F'"});
    }
    // The star leaves the rest of the verifier's own message open; its code OVI4112 is still
    // checked.
    cases.push_back({"IR that fails the verifier", function_image(kRegisters, {2, 0, 0, 0}), 10,
                     "OVB5101", 0, "decoded bytecode failed structural verification: OVI4112 *"});
    return cases;
}

TEST(BytecodeRead, RefusalsCarryStatusCodeOffsetAndMessage) {
    for (const failure_case &c : failure_cases()) {
        SCOPED_TRACE(c.name);
        ov_bytecode_load_options options;
        ov_bytecode_load_options_init(&options);
        // Zero keeps the default limit, so a case cannot ask for a limit of zero records.
        if (c.max_total_records != 0) {
            options.limits.max_total_records = c.max_total_records;
        }
        bc_error error;
        module_ptr module = zt::load(c.image, error.get(), &options);
        EXPECT_EQ(module, nullptr);
        EXPECT_EQ(error.record.status, c.status);
        EXPECT_EQ(error.code(), c.code);
        EXPECT_EQ(error.record.offset, c.offset);
        // The test for an empty message comes first, since back() on an empty string is undefined.
        // A starred message is compared without its star and up to its own length.
        if (!c.message.empty() && c.message.back() == '*') {
            std::string prefix = c.message.substr(0, c.message.size() - 1);
            EXPECT_EQ(error.message().substr(0, prefix.size()), prefix) << error.message();
        } else {
            EXPECT_EQ(error.message(), c.message);
        }
    }
}

TEST(BytecodeRead, AbiMinorsUpToTwelveLoad) {
    bytes image = sample_image();
    for (uint16_t minor : {0, 4, 11, 12}) {
        // The minor is a header field outside the CRC, so the image can be patched in place again
        // and again. Together with the refused minor 13 above, this fixes the boundary at 12.
        zt::put_u16(image, 58, minor);
        bc_error error;
        module_ptr module = zt::load(image, error.get());
        ASSERT_NE(module, nullptr) << minor << ": " << error.message();
        EXPECT_EQ(ov_bytecode_module_vm_abi_minor(module.get()), minor);
    }
}

// Cutting the payload anywhere (with the size fields and CRC made right)
// must end in a refusal, never a crash or a leak; ASan checks the latter.
TEST(BytecodeRead, EveryTruncationIsRefused) {
    bytes image = sample_image();
    // Starts at 64, a whole header with no payload, and ends one byte short of the full image.
    // Shorter images are refused for their size alone, as the 63-byte case shows.
    for (size_t size = 64; size < image.size(); ++size) {
        bytes cut(image.begin(), image.begin() + size);
        zt::refresh_header(cut);
        bc_error error;
        module_ptr module = zt::load(cut, error.get());
        ASSERT_EQ(module, nullptr) << size;
        EXPECT_NE(error.record.status, 0u) << size;
    }
}

TEST(BytecodeRead, SmallestModuleLoads) {
    bc_error error;
    module_ptr module = zt::load(zt::empty_module_image(), error.get());
    ASSERT_NE(module, nullptr) << error.message();
    // A module without functions is valid, and its name is still available.
    EXPECT_EQ(ov_bytecode_module_function_count(module.get()), 0u);
    EXPECT_STREQ(ov_bytecode_module_name(module.get()), "m");
}

TEST(BytecodeRead, OptionsAndErrorRecordConventions) {
    bytes image = sample_image();
    // Skips the 64-byte header, the 4-byte IR format and the 4-byte length, and so changes the
    // first character of the name. The module stays decodable, which lets the CRC setting alone
    // decide whether it loads.
    image[64 + 8] ^= 1;  // a source-name byte: only the CRC notices
    bc_error error;

    // A record too small to be load options is ignored: defaults check the CRC.
    ov_bytecode_load_options options;
    ov_bytecode_load_options_init(&options);
    options.check_crc = 0;
    // One byte too small. If the record were obeyed, its check_crc of 0 would let the damaged
    // image load; the CRC error shows that the defaults were used.
    options.size = sizeof options - 1;
    EXPECT_EQ(zt::load(image, error.get(), &options), nullptr);
    EXPECT_EQ(error.code(), "OVB5009");

    // Limits whose size word is too small fall back to the defaults while the
    // flags stay: here a zero limit would otherwise refuse every image.
    options.size = sizeof options;
    // Clears the size word of the limits along with the limits themselves. The damaged image now
    // loads, so the outer record's check_crc of 0 is still in force.
    memset(&options.limits, 0, sizeof options.limits);
    module_ptr module = zt::load(image, error.get(), &options);
    EXPECT_NE(module, nullptr) << error.message();

    // Only bit 0 of check_crc counts.
    options.check_crc = 2;
    EXPECT_NE(zt::load(image, error.get(), &options), nullptr);

    // verify 0 loads without the verified flag; only 1 means verify.
    options.verify = 2;
    // Uses an undamaged image, and expects the spans flag with nothing beside it: the value 2 must
    // not be taken as a request to verify.
    module = zt::load(sample_image(), error.get(), &options);
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(ov_bytecode_module_flags(module.get()), OV_BYTECODE_FLAG_SPANS);

    // A zero-filled record is initialised by the load; a later error replaces
    // an earlier one and frees its message (ASan watches).
    ov_bytecode_error raw;
    memset(&raw, 0, sizeof raw);
    EXPECT_EQ(ov_bytecode_load_memory(nullptr, 0, nullptr, nullptr, &raw), nullptr);
    EXPECT_EQ(raw.size, sizeof raw);
    EXPECT_STREQ(raw.code, "OVB5006");
    // Eight bytes of the wrong magic give the error for a short image, so the size is checked
    // before the magic.
    EXPECT_EQ(ov_bytecode_load_memory("ZZZZZZZZ", 8, nullptr, nullptr, &raw), nullptr);
    EXPECT_STREQ(raw.code, "OVB5006");
    ov_bytecode_error_free(&raw);
    // Freeing puts the size back to 0 and the message to null, so no pointer to the freed text
    // remains in the record.
    EXPECT_EQ(raw.size, 0u);
    EXPECT_EQ(raw.message, nullptr);
}

TEST(BytecodeRead, ErrorPrinting) {
    bc_error error;
    // A record without an error and a null record both print nothing.
    EXPECT_EQ(capture_stream([&](FILE *out) {
                  ov_bytecode_error_print(error.get(), out);
                  ov_bytecode_error_print(nullptr, out);
              }),
              "");

    bytes image = sample_image();
    image.resize(63);
    EXPECT_EQ(zt::load(image, error.get()), nullptr);
    EXPECT_EQ(capture_stream([&](FILE *out) { ov_bytecode_error_print(error.get(), out); }),
              "bytecode:0: error OVB5006: bytecode image is smaller than the 64-byte header\n");

    // This record has a status and an offset but neither code nor message. Printing falls back to
    // OVB5000 and to the name of the status.
    ov_bytecode_error bare;
    ov_bytecode_error_init(&bare);
    bare.status = OV_BYTECODE_CORRUPT;
    bare.offset = 12;
    EXPECT_EQ(capture_stream([&](FILE *out) { ov_bytecode_error_print(&bare, out); }),
              "bytecode:12: error OVB5000: corrupt bytecode\n");

    EXPECT_STREQ(ov_bytecode_status_name(8), "loader limit exceeded");
    EXPECT_STREQ(ov_bytecode_status_name(11), "unknown bytecode status");
}

TEST(BytecodeRead, LoadingFiles) {
    zt::scratch_dir dir;
    bytes image = sample_image();
    std::string path = dir.path() + "/sample.zbc";
    FILE *file = fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(fwrite(image.data(), 1, image.size(), file), image.size());
    // Closing writes out the buffered bytes; loading before this could find a shorter file.
    fclose(file);

    bc_error error;
    module_ptr module(ov_bytecode_load_file(path.c_str(), nullptr, error.get()));
    ASSERT_NE(module, nullptr) << error.message();
    // The module remembers the path it was loaded from as its origin.
    EXPECT_STREQ(ov_bytecode_module_origin(module.get()), path.c_str());

    // A limit of 0 leaves the default in place. The size case uses one byte less than the file,
    // the largest limit that must still refuse it. A directory gives the same message as a missing
    // file.
    struct {
        const char *name;
        std::string path;
        uint64_t limit;
        std::string code;
        std::string message;
    } cases[] = {
        {"empty path", "", 0, "OVB5001", "bytecode path is empty"},
        {"missing file", dir.path() + "/missing.zbc", 0, "OVB5003",
         "cannot stat '" + dir.path() + "/missing.zbc'"},
        {"a directory", dir.path(), 0, "OVB5003", "cannot stat '" + dir.path() + "'"},
        {"over the image limit", path, image.size() - 1, "OVB5008",
         "bytecode file size " + std::to_string(image.size()) + " exceeds loader limit"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ov_bytecode_load_options options;
        ov_bytecode_load_options_init(&options);
        if (c.limit != 0) {
            options.limits.max_image_bytes = c.limit;
        }
        // The same error record serves all the cases, so a code or message left from the case
        // before would show up as a mismatch.
        EXPECT_EQ(ov_bytecode_load_file(c.path.c_str(), &options, error.get()), nullptr);
        EXPECT_EQ(error.code(), c.code);
        EXPECT_EQ(error.message(), c.message);
    }
    EXPECT_EQ(ov_bytecode_load_file(nullptr, nullptr, error.get()), nullptr);
    EXPECT_EQ(error.code(), "OVB5001");

    // Root can open a file whatever its mode bits say, so the refusal can be tested for other
    // users alone.
    if (geteuid() != 0) {
        std::string locked = dir.path() + "/locked.zbc";
        file = fopen(locked.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        fclose(file);
        ASSERT_EQ(chmod(locked.c_str(), 0), 0);
        EXPECT_EQ(ov_bytecode_load_file(locked.c_str(), nullptr, error.get()), nullptr);
        EXPECT_EQ(error.code(), "OVB5003");
        EXPECT_EQ(error.message(), "cannot open '" + locked + "': Permission denied");
    }
}

// Uniqueness and resolution checks over many imports and exports must stay
// near-linear: a quadratic check would take minutes here.
TEST(BytecodeRead, ManyImportsAndExportsLoadQuickly) {
    // The highest import count the default limit allows, as 100001 is refused above.
    constexpr uint32_t kCount = 100000;
    raw_payload p;
    p.preamble().u32(kCount);
    for (uint32_t i = 0; i < kCount; ++i) {
        // The names are all different, so no duplicate ends the checks early and each new name has
        // to be compared against those before it.
        std::string name = "S" + std::to_string(i);
        p.str("lib").str("").str(name).str(name).u32(OV_MODULE_SYMBOL_FUNCTION).u8(0).u16(0).u8(0);
    }
    p.u32(kCount);
    for (uint32_t i = 0; i < kCount; ++i) {
        std::string name = "G" + std::to_string(i);
        // Export i points at global i, whose record is written further on. Names and ids can
        // therefore be matched only after the globals have been decoded.
        p.str(name).str(name).u32(OV_MODULE_SYMBOL_GLOBAL).u32(i);
    }
    p.no_signature().u32(kCount);
    for (uint32_t i = 0; i < kCount; ++i) {
        p.str("G" + std::to_string(i)).str("ANY");
    }
    p.u32(0).u32(0);
    bytes image = p.finish();
    // The clock starts after the image is built, so the limit applies to the load alone.
    auto start = std::chrono::steady_clock::now();
    bc_error error;
    module_ptr module = zt::load(image, error.get());
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_NE(module, nullptr) << error.code() << " " << error.message();
    EXPECT_EQ(ov_bytecode_module_export_count(module.get()), kCount);
    // The bound is loose on purpose of the check itself: near-linear work stays far below it even
    // on a slow machine, while quadratic work does not.
    EXPECT_LT(seconds, 20.0);
}

}  // namespace
