// Round trips through the bytecode format: IR to image to module to IR to
// image, metadata as stored and as read back, module identities, and images
// of the older format minors.
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "runtime/sha256.h"
#include "vm/bytecode.h"
#include "vm/support/bytecode_images.h"
#include "vm/support/ir_builder.h"
#include "vm/types.h"

namespace {

using zt::bc_error;
using zt::bytes;
using zt::module_ptr;

struct owned_ir {
    ov_ir_module *module;
    explicit owned_ir(ov_ir_module *m) : module(m) {}
    ~owned_ir() { ov_ir_module_free(module); }
};

// Options exercising every metadata field.
struct full_options {
    ov_bytecode_import_spec imports[2];
    ov_bytecode_export_spec exports[3];
    ov_bytecode_write_options options;
    const uint8_t signature[3] = {0x00, 0xFF, 0x7F};

    explicit full_options(uint32_t flags) {
        ov_bytecode_write_options_init(&options);
        options.flags = flags;
        options.module_name = "app.sample";
        options.module_version = "2.1.0";
        options.required_capabilities = 0x41;
        imports[0] =
            zt::import_spec("text.tools", "Format", OV_MODULE_SYMBOL_FUNCTION, "Fmt", "^1.2");
        imports[1] = zt::import_spec("zarno.core", "TOTP", OV_MODULE_SYMBOL_BUILTIN);
        imports[1].optional = 1;
        options.imports = imports;
        options.import_count = 2;
        exports[0] = zt::export_spec("Start", OV_MODULE_SYMBOL_PROCEDURE, "main");
        exports[1] = zt::export_spec("Point", OV_MODULE_SYMBOL_CLASS);
        exports[2] = zt::export_spec("counter", OV_MODULE_SYMBOL_GLOBAL);
        options.exports = exports;
        options.export_count = 3;
        options.signature_algorithm = "ed25519";
        options.signer_name = "Build Team";
        options.signature = signature;
        options.signature_length = sizeof signature;
    }
};

owned_ir sample_with_imports(uint64_t imports) {
    owned_ir ir(zt::sample_module());
    ir.module->import_count = imports;
    return ir;
}

TEST(BytecodeRoundTrip, ImageToModuleToImageIsByteIdentical) {
    for (uint32_t flags : {OV_BYTECODE_WRITE_SPANS, 0u}) {
        SCOPED_TRACE(flags);
        owned_ir ir = sample_with_imports(2);
        full_options opts(flags);
        bytes first = zt::encode(ir.module, &opts.options);
        bc_error error;
        module_ptr module = zt::load(first, error.get());
        ASSERT_NE(module, nullptr) << error.code() << " " << error.message();
        bytes second = zt::encode(ov_bytecode_ir_module(module.get()), &opts.options);
        EXPECT_EQ(first, second);
        module_ptr again = zt::load(second, error.get());
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(
            0, memcmp(ov_bytecode_module_id(module.get()), ov_bytecode_module_id(again.get()), 32));
    }
}

TEST(BytecodeRoundTrip, MetadataReadsBackAsWritten) {
    owned_ir ir = sample_with_imports(2);
    full_options opts(OV_BYTECODE_WRITE_SPANS);
    bytes image = zt::encode(ir.module, &opts.options);
    bc_error error;
    module_ptr module(
        ov_bytecode_load_memory(image.data(), image.size(), "disk/app.zbc", nullptr, error.get()));
    ASSERT_NE(module, nullptr) << error.message();
    const ov_bytecode_module *m = module.get();

    EXPECT_EQ(ov_bytecode_module_format_major(m), 1u);
    EXPECT_EQ(ov_bytecode_module_format_minor(m), 3u);
    EXPECT_EQ(ov_bytecode_module_vm_abi_major(m), 1u);
    EXPECT_EQ(ov_bytecode_module_vm_abi_minor(m), 6u);  // the TOTP import
    EXPECT_EQ(ov_bytecode_module_flags(m), OV_BYTECODE_FLAG_SPANS | OV_BYTECODE_FLAG_VERIFIED);
    EXPECT_EQ(ov_bytecode_module_image_size(m), image.size());
    EXPECT_EQ(ov_bytecode_module_checksum(m), zt::get_u32(image, 48));
    EXPECT_STREQ(ov_bytecode_module_origin(m), "disk/app.zbc");
    EXPECT_STREQ(ov_bytecode_module_name(m), "app.sample");
    EXPECT_STREQ(ov_bytecode_module_version(m), "2.1.0");
    EXPECT_STREQ(ov_bytecode_module_source_name(m), "src/app/sample.zarno");
    EXPECT_EQ(ov_bytecode_module_required_capabilities(m), 0x41u);
    EXPECT_EQ(ov_bytecode_module_function_count(m), 3u);
    EXPECT_EQ(ov_bytecode_module_class_count(m), 1u);

    ASSERT_EQ(ov_bytecode_module_import_count(m), 2u);
    ov_bytecode_import import{};
    ASSERT_TRUE(ov_bytecode_module_import_at(m, 0, &import));
    EXPECT_STREQ(import.module, "text.tools");
    EXPECT_STREQ(import.constraint, "^1.2");
    EXPECT_STREQ(import.symbol, "Format");
    EXPECT_STREQ(import.local_name, "Fmt");
    EXPECT_EQ(import.kind, OV_MODULE_SYMBOL_FUNCTION);
    EXPECT_EQ(import.optional, 0);
    ASSERT_TRUE(ov_bytecode_module_import_at(m, 1, &import));
    EXPECT_STREQ(import.constraint, "");
    EXPECT_STREQ(import.local_name, "TOTP");  // the symbol stands in for a missing local name
    EXPECT_EQ(import.optional, 1);
    EXPECT_FALSE(ov_bytecode_module_import_at(m, 2, &import));
    EXPECT_FALSE(ov_bytecode_module_import_at(m, 0, nullptr));

    ASSERT_EQ(ov_bytecode_module_export_count(m), 3u);
    struct expected_export {
        const char *symbol;
        const char *target;
        uint32_t kind;
        uint32_t id;
    } expected[] = {
        {"Start", "main", OV_MODULE_SYMBOL_PROCEDURE, 1},
        {"Point", "Point", OV_MODULE_SYMBOL_CLASS, 0},
        {"counter", "counter", OV_MODULE_SYMBOL_GLOBAL, 0},
    };
    for (size_t i = 0; i < 3; ++i) {
        ov_bytecode_export row{};
        ASSERT_TRUE(ov_bytecode_module_export_at(m, i, &row));
        EXPECT_STREQ(row.symbol, expected[i].symbol);
        EXPECT_STREQ(row.target, expected[i].target);
        EXPECT_EQ(row.kind, expected[i].kind);
        EXPECT_EQ(row.target_id, expected[i].id);
    }

    EXPECT_STREQ(ov_bytecode_module_signature_algorithm(m), "ed25519");
    EXPECT_STREQ(ov_bytecode_module_signer_name(m), "Build Team");
    size_t length = 0;
    const uint8_t *signature = ov_bytecode_module_signature(m, &length);
    ASSERT_EQ(length, 3u);
    EXPECT_EQ(0, memcmp(signature, opts.signature, 3));

    uint8_t digest[32];
    ov_sha256(image.data(), image.size(), digest);
    EXPECT_EQ(0, memcmp(ov_bytecode_module_id(m), digest, 32));
    char hex[65];
    char expected_hex[65];
    ov_bytecode_module_id_hex(m, hex);
    ov_hex_encode(digest, 32, expected_hex, sizeof expected_hex);
    EXPECT_STREQ(hex, expected_hex);
    uint64_t high = 0;
    uint64_t low = 0;
    for (int i = 0; i < 8; ++i) {
        high = high << 8 | digest[i];
        low = low << 8 | digest[8 + i];
    }
    EXPECT_EQ(ov_bytecode_module_id_high64(m), high);
    EXPECT_EQ(ov_bytecode_module_id_low64(m), low);
}

TEST(BytecodeRoundTrip, NullModuleAccessorsGiveTheirDefaults) {
    EXPECT_EQ(ov_bytecode_ir_module(nullptr), nullptr);
    EXPECT_EQ(ov_bytecode_module_format_minor(nullptr), 0u);
    EXPECT_EQ(ov_bytecode_module_image_size(nullptr), 0u);
    EXPECT_STREQ(ov_bytecode_module_origin(nullptr), "<memory>");
    EXPECT_STREQ(ov_bytecode_module_name(nullptr), "<module>");
    EXPECT_STREQ(ov_bytecode_module_version(nullptr), "0.0.0");
    EXPECT_STREQ(ov_bytecode_module_source_name(nullptr), "<source>");
    EXPECT_STREQ(ov_bytecode_module_signature_algorithm(nullptr), "");
    size_t length = 7;
    EXPECT_EQ(ov_bytecode_module_signature(nullptr, &length), nullptr);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(ov_bytecode_module_id(nullptr), nullptr);
    char hex[65] = "x";
    ov_bytecode_module_id_hex(nullptr, hex);
    EXPECT_STREQ(hex, "");
    EXPECT_EQ(ov_bytecode_module_id_high64(nullptr), 0u);
    EXPECT_EQ(ov_bytecode_module_retain(nullptr), nullptr);
    ov_bytecode_module_free(nullptr);
}

TEST(BytecodeRoundTrip, SpansStrippedReadAsStrippedEverywhere) {
    owned_ir ir(zt::sample_module());
    ov_bytecode_write_options options;
    ov_bytecode_write_options_init(&options);
    options.flags = 0;
    bc_error error;
    module_ptr module(ov_bytecode_from_ir(ir.module, &options, nullptr, error.get()));
    ASSERT_NE(module, nullptr) << error.message();
    EXPECT_EQ(ov_bytecode_module_flags(module.get()), OV_BYTECODE_FLAG_VERIFIED);
    const ov_ir_module *decoded = ov_bytecode_ir_module(module.get());
    auto expect_stripped = [](const ov_ir_span &span) {
        EXPECT_STREQ(span.source, "<stripped>");
        EXPECT_EQ(span.offset, 0u);
        EXPECT_EQ(span.line, 1);
        EXPECT_EQ(span.column, 1);
        EXPECT_EQ(span.length, 1u);
    };
    expect_stripped(decoded->classes[0].span);
    expect_stripped(decoded->classes[0].methods[0].span);
    for (size_t f = 0; f < decoded->function_count; ++f) {
        const ov_ir_function &function = decoded->functions[f];
        expect_stripped(function.span);
        for (size_t s = 0; s < function.slot_count; ++s) {
            expect_stripped(function.slots[s].span);
        }
        for (size_t b = 0; b < function.block_count; ++b) {
            for (size_t i = 0; i < function.blocks[b].instruction_count; ++i) {
                expect_stripped(function.blocks[b].instructions[i].span);
            }
        }
    }
    // Origin of an image made from IR is its source name.
    EXPECT_STREQ(ov_bytecode_module_origin(module.get()), "src/app/sample.zarno");
}

TEST(BytecodeRoundTrip, IdentityFollowsEveryByte) {
    owned_ir ir(zt::sample_module());
    bytes image = zt::encode(ir.module);
    bc_error error;
    module_ptr one = zt::load(image, error.get());
    module_ptr two = zt::load(image, error.get());
    ASSERT_NE(one, nullptr);
    ASSERT_NE(two, nullptr);
    EXPECT_EQ(0, memcmp(ov_bytecode_module_id(one.get()), ov_bytecode_module_id(two.get()), 32));

    // A changed byte of the source name, loaded without the CRC check, still
    // loads (the name is free text) and gets another id.
    bytes changed = image;
    changed[64 + 8] ^= 0x01;
    ov_bytecode_load_options options;
    ov_bytecode_load_options_init(&options);
    options.check_crc = 0;
    module_ptr three = zt::load(changed, error.get(), &options);
    ASSERT_NE(three, nullptr) << error.message();
    EXPECT_NE(0, memcmp(ov_bytecode_module_id(one.get()), ov_bytecode_module_id(three.get()), 32));
    // With the check on, the same change is a checksum failure.
    EXPECT_EQ(zt::load(changed, error.get()), nullptr);
    EXPECT_EQ(error.code(), "OVB5009");
}

TEST(BytecodeRoundTrip, RetainKeepsTheModuleUntilTheLastFree) {
    owned_ir ir(zt::sample_module());
    bc_error error;
    ov_bytecode_module *module = ov_bytecode_from_ir(ir.module, nullptr, nullptr, error.get());
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(ov_bytecode_module_retain(module), module);
    ov_bytecode_module_free(module);
    EXPECT_STREQ(ov_bytecode_module_name(module), "sample");  // still alive (ASan would object)
    ov_bytecode_module_free(module);
}

TEST(BytecodeRoundTrip, DefaultExportsCoverRoutinesAndClasses) {
    owned_ir ir(zt::sample_module());
    bc_error error;
    module_ptr module(ov_bytecode_from_ir(ir.module, nullptr, nullptr, error.get()));
    ASSERT_NE(module, nullptr) << error.message();
    ASSERT_EQ(ov_bytecode_module_export_count(module.get()), 3u);
    ov_bytecode_export row{};
    ASSERT_TRUE(ov_bytecode_module_export_at(module.get(), 0, &row));
    EXPECT_STREQ(row.symbol, "Twice");
    EXPECT_EQ(row.kind, OV_MODULE_SYMBOL_FUNCTION);
    ASSERT_TRUE(ov_bytecode_module_export_at(module.get(), 1, &row));
    EXPECT_STREQ(row.symbol, "Main");
    EXPECT_EQ(row.kind, OV_MODULE_SYMBOL_PROCEDURE);
    EXPECT_EQ(row.target_id, 1u);
    ASSERT_TRUE(ov_bytecode_module_export_at(module.get(), 2, &row));
    EXPECT_STREQ(row.symbol, "Point");
    EXPECT_EQ(row.kind, OV_MODULE_SYMBOL_CLASS);

    ov_bytecode_write_options options;
    ov_bytecode_write_options_init(&options);
    options.no_default_exports = 1;
    module_ptr bare(ov_bytecode_from_ir(ir.module, &options, nullptr, error.get()));
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(ov_bytecode_module_export_count(bare.get()), 0u);
}

// Older minors: 1 and 2 differ from 3 only in the header word (when no
// function is ASYNC); 0 has no metadata section at all.
TEST(BytecodeRoundTrip, OlderFormatMinorsLoad) {
    owned_ir ir(zt::sample_module());
    bytes image = zt::encode(ir.module);
    for (uint16_t minor : {1, 2}) {
        bytes older = image;
        zt::put_u16(older, 10, minor);
        bc_error error;
        module_ptr module = zt::load(older, error.get());
        ASSERT_NE(module, nullptr) << minor << ": " << error.message();
        EXPECT_EQ(ov_bytecode_module_format_minor(module.get()), minor);
        EXPECT_EQ(ov_bytecode_module_export_count(module.get()), 3u);
    }

    bytes oldest = zt::without_metadata(image);
    EXPECT_LT(oldest.size(), image.size());
    bc_error error;
    module_ptr module = zt::load(oldest, error.get());
    ASSERT_NE(module, nullptr) << error.message();
    const ov_bytecode_module *m = module.get();
    EXPECT_EQ(ov_bytecode_module_format_minor(m), 0u);
    EXPECT_STREQ(ov_bytecode_module_name(m), "sample");
    EXPECT_STREQ(ov_bytecode_module_version(m), "0.0.0");
    EXPECT_EQ(ov_bytecode_module_required_capabilities(m), 0u);
    EXPECT_EQ(ov_bytecode_module_import_count(m), 0u);
    EXPECT_STREQ(ov_bytecode_module_signature_algorithm(m), "");
    // Every function and procedure in function order, then every class.
    struct expected_export {
        const char *symbol;
        uint32_t kind;
        uint32_t id;
    } expected[] = {
        {"Twice", OV_MODULE_SYMBOL_FUNCTION, 0},
        {"Main", OV_MODULE_SYMBOL_PROCEDURE, 1},
        {"Point", OV_MODULE_SYMBOL_CLASS, 0},
    };
    ASSERT_EQ(ov_bytecode_module_export_count(m), 3u);
    for (size_t i = 0; i < 3; ++i) {
        ov_bytecode_export row{};
        ASSERT_TRUE(ov_bytecode_module_export_at(m, i, &row));
        EXPECT_STREQ(row.symbol, expected[i].symbol);
        EXPECT_STREQ(row.target, expected[i].symbol);
        EXPECT_EQ(row.kind, expected[i].kind);
        EXPECT_EQ(row.target_id, expected[i].id);
    }
}

TEST(BytecodeRoundTrip, AsyncFunctionsNeedFormatMinorThree) {
    zt::ir_builder b("async.zarno");
    zt::fn_builder work = b.function("Work");
    work.async();
    work.at(work.block("entry"));
    work.ret(work.integer(1));
    bytes image = zt::encode(b.module());
    bc_error error;
    module_ptr module = zt::load(image, error.get());
    ASSERT_NE(module, nullptr) << error.message();
    EXPECT_EQ(ov_bytecode_ir_module(module.get())->functions[0].flags, OV_IR_FUNCTION_ASYNC);

    zt::put_u16(image, 10, 2);
    EXPECT_EQ(zt::load(image, error.get()), nullptr);
    EXPECT_EQ(error.code(), "OVB5007");
    EXPECT_EQ(error.message(), "function flags contain unsupported bits 0x0001");
}

TEST(BytecodeRoundTrip, DefaultModuleNames) {
    struct {
        const char *source;
        const char *name;
    } cases[] = {
        {"src/app/main.zarno", "main"},
        {"My Report.final.zarno", "My_Report.final"},
        {"C:\\work\\tool.zs", "tool"},
        {".hidden", ".hidden"},
        {"dir/", "module"},
        {"", "module"},
        {nullptr, "module"},
        {"caf\xc3\xa9+x.zs", "caf___x"},
    };
    for (const auto &c : cases) {
        char *name = default_module_name(c.source);
        EXPECT_STREQ(name, c.name) << (c.source != nullptr ? c.source : "(null)");
        free(name);
    }
}

}  // namespace
