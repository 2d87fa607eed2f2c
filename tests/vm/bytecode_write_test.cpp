// The writer: what it refuses (everything the loader would refuse), the ABI
// minor it declares, atomic file writes, and the service guard module.
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vm/bytecode.h"
#include "vm/support/bytecode_images.h"
#include "vm/support/ir_builder.h"
#include "vm/types.h"

namespace {

using zt::bc_error;
using zt::bytes;
using zt::module_ptr;

using zt::export_spec;
using zt::import_spec;

// One refusal: `edit` may change the IR and the options (whose import and
// export arrays point into the case's own storage).
struct refusal {
    const char *name;
    std::function<void(ov_ir_module *, ov_bytecode_write_options &,
                       std::vector<ov_bytecode_import_spec> &,
                       std::vector<ov_bytecode_export_spec> &)>
        edit;
    uint32_t status;
    const char *code;
    std::string message;  // a trailing '*' means: the message starts with this
};

using imports_t = std::vector<ov_bytecode_import_spec>;
using exports_t = std::vector<ov_bytecode_export_spec>;

void use_imports(ov_ir_module *ir, ov_bytecode_write_options &options, imports_t &imports) {
    ir->import_count = imports.size();
    options.imports = imports.data();
    options.import_count = imports.size();
}

void use_exports(ov_bytecode_write_options &options, exports_t &exports) {
    options.exports = exports.data();
    options.export_count = exports.size();
}

ov_ir_instruction &first_instruction(ov_ir_module *ir, size_t function) {
    return ir->functions[function].blocks[0].instructions[0];
}

std::vector<refusal> refusals() {
    return {
        {"IR the verifier refuses",
         [](ov_ir_module *ir, auto &, auto &, auto &) { ir->functions[0].register_count += 1; }, 10,
         "OVB5101", "cannot encode invalid canonical IR: OVI4112 *"},
        {"unknown writer flag", [](auto *, auto &o, auto &, auto &) { o.flags = 3; }, 1, "OVB5001",
         "unsupported bytecode writer flags 0x00000002"},
        {"module name with a byte above 127",
         [](auto *, auto &o, auto &, auto &) { o.module_name = "caf\xc3\xa9"; }, 1, "OVB5001",
         "module name and version must be nonempty printable text"},
        {"version with a tab", [](auto *, auto &o, auto &, auto &) { o.module_version = "1\t0"; },
         1, "OVB5001", "module name and version must be nonempty printable text"},
        {"import count without imports",
         [](ov_ir_module *ir, auto &o, auto &, auto &) {
             ir->import_count = 1;
             o.import_count = 1;
         },
         1, "OVB5001", "module metadata count or size has no corresponding data"},
        {"signature length without bytes",
         [](auto *, auto &o, auto &, auto &) { o.signature_length = 3; }, 1, "OVB5001",
         "module metadata count or size has no corresponding data"},
        {"IR import count not the specifications'",
         [](ov_ir_module *ir, auto &o, imports_t &i, auto &) {
             i.push_back(import_spec("lib", "F", OV_MODULE_SYMBOL_FUNCTION));
             use_imports(ir, o, i);
             ir->import_count = 0;
         },
         1, "OVB5001", "IR import count 0 does not match 1 import specifications"},
        {"import record too small",
         [](ov_ir_module *ir, auto &o, imports_t &i, auto &) {
             i.push_back(import_spec("lib", "F", OV_MODULE_SYMBOL_FUNCTION));
             i[0].size -= 1;
             use_imports(ir, o, i);
         },
         1, "OVB5001", "invalid import specification at index 0"},
        {"import kind 7",
         [](ov_ir_module *ir, auto &o, imports_t &i, auto &) {
             i.push_back(import_spec("lib", "F", OV_MODULE_SYMBOL_FUNCTION));
             i.push_back(import_spec("lib", "G", 7));
             use_imports(ir, o, i);
         },
         1, "OVB5001", "invalid import specification at index 1"},
        {"import optional byte 2",
         [](ov_ir_module *ir, auto &o, imports_t &i, auto &) {
             i.push_back(import_spec("lib", "F", OV_MODULE_SYMBOL_FUNCTION));
             i[0].optional = 2;
             use_imports(ir, o, i);
         },
         1, "OVB5001", "invalid import specification at index 0"},
        {"import without module",
         [](ov_ir_module *ir, auto &o, imports_t &i, auto &) {
             i.push_back(import_spec("", "F", OV_MODULE_SYMBOL_FUNCTION));
             use_imports(ir, o, i);
         },
         1, "OVB5001", "invalid import specification at index 0"},
        {"import local name with a control byte",
         [](ov_ir_module *ir, auto &o, imports_t &i, auto &) {
             i.push_back(import_spec("lib", "F", OV_MODULE_SYMBOL_FUNCTION, "\x01x"));
             use_imports(ir, o, i);
         },
         1, "OVB5001", "import 0 has an invalid local name"},
        {"two imports of one symbol without local names",
         [](ov_ir_module *ir, auto &o, imports_t &i, auto &) {
             i.push_back(import_spec("a", "Format", OV_MODULE_SYMBOL_FUNCTION));
             i.push_back(import_spec("b", "Other", OV_MODULE_SYMBOL_FUNCTION, "x"));
             i.push_back(import_spec("c", "FORMAT", OV_MODULE_SYMBOL_FUNCTION));
             use_imports(ir, o, i);
         },
         1, "OVB5001", "duplicate import local name 'Format'"},
        {"export of kind NATIVE",
         [](auto *, auto &o, auto &, exports_t &e) {
             e.push_back(export_spec("Main", OV_MODULE_SYMBOL_NATIVE));
             use_exports(o, e);
         },
         1, "OVB5001", "invalid or unresolved export specification at index 0"},
        {"export of kind BUILTIN",
         [](auto *, auto &o, auto &, exports_t &e) {
             e.push_back(export_spec("Main", OV_MODULE_SYMBOL_PROCEDURE));
             e.push_back(export_spec("STR", OV_MODULE_SYMBOL_BUILTIN));
             use_exports(o, e);
         },
         1, "OVB5001", "invalid or unresolved export specification at index 1"},
        {"export of a procedure as a function",
         [](auto *, auto &o, auto &, exports_t &e) {
             e.push_back(export_spec("Main", OV_MODULE_SYMBOL_FUNCTION));
             use_exports(o, e);
         },
         1, "OVB5001", "invalid or unresolved export specification at index 0"},
        {"export record too small",
         [](auto *, auto &o, auto &, exports_t &e) {
             e.push_back(export_spec("Main", OV_MODULE_SYMBOL_PROCEDURE));
             e[0].size = 4;
             use_exports(o, e);
         },
         1, "OVB5001", "invalid or unresolved export specification at index 0"},
        {"two exports under one symbol",
         [](auto *, auto &o, auto &, exports_t &e) {
             e.push_back(export_spec("Run", OV_MODULE_SYMBOL_PROCEDURE, "Main"));
             e.push_back(export_spec("RUN", OV_MODULE_SYMBOL_FUNCTION, "Twice"));
             use_exports(o, e);
         },
         1, "OVB5001", "duplicate export symbol 'Run'"},
        {"default exports of a routine and a class with one name",
         [](ov_ir_module *ir, auto &, auto &, auto &) {
             ov_ir_set_text(&ir->classes[0].name, "twice");
             ov_ir_set_text(&ir->functions[2].owner_class, "twice");
         },
         1, "OVB5001", "duplicate export symbol 'Twice'"},
        {"default exports of two routines with one name",
         [](ov_ir_module *ir, auto &, auto &, auto &) {
             ov_ir_set_text(&ir->functions[1].name, "TWICE");
             ir->functions[1].kind = OV_IR_FUNCTION;
         },
         1, "OVB5001", "duplicate export symbol 'Twice'"},
        {"default export of a name with a byte above 127",
         [](ov_ir_module *ir, auto &, auto &, auto &) {
             ov_ir_set_text(&ir->functions[0].name,
                            "Tw\xc3\xae"
                            "ce");
         },
         1, "OVB5001", "invalid or unresolved export specification at index 0"},
        {"signature without signer",
         [](auto *, auto &o, auto &, auto &) {
             static const uint8_t signature[] = {1};
             o.signature = signature;
             o.signature_length = 1;
             o.signature_algorithm = "ed25519";
         },
         1, "OVB5001", "signed module metadata requires algorithm and signer names"},
        {"logical byte 2",
         [](ov_ir_module *ir, auto &, auto &, auto &) { first_instruction(ir, 0).logical = 2; }, 1,
         "OVB5001", "logical instruction field must be zero or one"},
        {"string over the loader limit",
         [](ov_ir_module *ir, auto &, auto &, auto &) {
             std::string big(0x1000001, 'x');
             ov_ir_set_text(&first_instruction(ir, 0).text, big.c_str());
         },
         8, "OVB5008", "string length 16777217 exceeds loader limit 16777216"},
        {"registers over the loader limit",
         [](ov_ir_module *ir, auto &, auto &, auto &) {
             // Defined registers keep the verifier content; the block's
             // terminator moves back to the end.
             ov_ir_function &f = ir->functions[0];
             ov_ir_block &b = f.blocks[0];
             const size_t terminator = b.instruction_count - 1;
             for (uint32_t i = f.register_count; i <= 100000; ++i) {
                 ov_ir_instruction *in = ov_ir_block_add_instruction(&b, OV_IR_CONST_NULL);
                 in->result = i;
                 ov_ir_span_set(&in->span, "x", 0, 1, 1, 1);
             }
             f.register_count = 100001;
             std::swap(b.instructions[b.instruction_count - 1], b.instructions[terminator]);
         },
         8, "OVB5008", "function register count 100001 exceeds loader limit 100000"},
    };
}

TEST(BytecodeWrite, RefusesWhatTheLoaderWouldRefuse) {
    for (const refusal &r : refusals()) {
        SCOPED_TRACE(r.name);
        ov_ir_module *ir = zt::sample_module();
        ov_bytecode_write_options options;
        ov_bytecode_write_options_init(&options);
        imports_t imports;
        exports_t exports;
        r.edit(ir, options, imports, exports);
        bc_error error;
        uint8_t *image = reinterpret_cast<uint8_t *>(1);
        uint64_t size = 1;
        EXPECT_FALSE(encode_ir_image(ir, &options, &image, &size, error.get()));
        EXPECT_EQ(image, nullptr);
        EXPECT_EQ(size, 0u);
        EXPECT_EQ(error.record.status, r.status);
        EXPECT_EQ(error.code(), r.code);
        if (r.message.back() == '*') {
            std::string prefix = r.message.substr(0, r.message.size() - 1);
            EXPECT_EQ(error.message().substr(0, prefix.size()), prefix) << error.message();
        } else {
            EXPECT_EQ(error.message(), r.message);
        }
        ov_ir_module_free(ir);
    }
}

TEST(BytecodeWrite, NullArgumentsAndSmallOptions) {
    bc_error error;
    uint8_t *image = nullptr;
    uint64_t size = 0;
    EXPECT_FALSE(encode_ir_image(nullptr, nullptr, &image, &size, error.get()));
    EXPECT_EQ(error.code(), "OVB5001");
    EXPECT_EQ(error.message(), "bytecode encoding requires an IR module and output pointers");

    // Options smaller than a full record are ignored as a whole.
    ov_ir_module *ir = zt::sample_module();
    ov_bytecode_write_options options;
    ov_bytecode_write_options_init(&options);
    options.flags = 0xFF;
    options.size = 8;
    EXPECT_EQ(zt::encode(ir, &options), zt::encode(ir));
    EXPECT_EQ(ov_bytecode_write_options_init(nullptr), nullptr);
    ov_ir_module_free(ir);
}

uint32_t written_minor(const std::vector<const char *> &calls, const char *builtin_import) {
    zt::ir_builder b("abi.zarno");
    zt::fn_builder main = b.function("Main");
    main.at(main.block("entry"));
    for (const char *name : calls) {
        main.call_builtin(name, {});
    }
    main.ret(main.null());
    ov_bytecode_write_options options;
    ov_bytecode_write_options_init(&options);
    ov_bytecode_import_spec spec =
        import_spec("zarno.core", builtin_import, OV_MODULE_SYMBOL_BUILTIN);
    if (builtin_import != nullptr) {
        b.imports(1);
        options.imports = &spec;
        options.import_count = 1;
    }
    bytes image = zt::encode(b.module(), &options);
    return image.size() >= 64 ? uint32_t{image[58]} | uint32_t{image[59]} << 8 : 0;
}

TEST(BytecodeWrite, DeclaresTheLeastAbiMinorTheModuleNeeds) {
    EXPECT_EQ(written_minor({}, nullptr), 4u);
    EXPECT_EQ(written_minor({"STR"}, nullptr), 4u);
    EXPECT_EQ(written_minor({"NotABuiltin"}, nullptr), 4u);
    EXPECT_EQ(written_minor({"totp"}, nullptr), 6u);
    EXPECT_EQ(written_minor({"TOTP"}, "BINOPEN"), 12u);
    EXPECT_EQ(written_minor({"SqliteOpen", "TRIM"}, nullptr), 9u);
    EXPECT_EQ(written_minor({"WSSERVER"}, nullptr), 12u);
    EXPECT_EQ(written_minor({}, "APPARGUMENTS"), 11u);
}

TEST(BytecodeWrite, SameInputSameBytes) {
    ov_ir_module *ir = zt::sample_module();
    EXPECT_EQ(zt::encode(ir), zt::encode(ir));
    ov_ir_module_free(ir);
}

// ---- files ----

bytes read_file(const std::string &path) {
    bytes data;
    FILE *file = fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return data;
    }
    int c;
    while ((c = fgetc(file)) != EOF) {
        data.push_back(static_cast<uint8_t>(c));
    }
    fclose(file);
    return data;
}

TEST(BytecodeWrite, FilesAreReplacedWholeWithoutLeftovers) {
    zt::scratch_dir dir;
    ov_ir_module *ir = zt::sample_module();
    std::string path = dir.at("sample.zbc");
    bc_error error;

    mode_t old_mask = umask(022);
    ASSERT_TRUE(ov_bytecode_write_ir_file(ir, path.c_str(), nullptr, error.get()))
        << error.message();
    umask(old_mask);
    EXPECT_EQ(read_file(path), zt::encode(ir));
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"sample.zbc"});
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);  // an ordinary new file, not a private temporary

    // Replacing: the loaded module's exact bytes, byte for byte.
    module_ptr module(ov_bytecode_load_file(path.c_str(), nullptr, error.get()));
    ASSERT_NE(module, nullptr);
    std::string copy = dir.at("copy.zbc");
    ASSERT_TRUE(ov_bytecode_write_file(module.get(), copy.c_str(), error.get()));
    EXPECT_EQ(read_file(copy), read_file(path));
    ov_bytecode_write_options options;
    ov_bytecode_write_options_init(&options);
    options.flags = 0;
    ASSERT_TRUE(ov_bytecode_write_ir_file(ir, copy.c_str(), &options, error.get()));
    EXPECT_EQ(read_file(copy), zt::encode(ir, &options));
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"copy.zbc", "sample.zbc"}));

    // A refused encoding touches nothing.
    bytes before = read_file(copy);
    options.flags = 2;
    EXPECT_FALSE(ov_bytecode_write_ir_file(ir, copy.c_str(), &options, error.get()));
    EXPECT_EQ(read_file(copy), before);
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"copy.zbc", "sample.zbc"}));
    ov_ir_module_free(ir);
}

TEST(BytecodeWrite, FileFailuresLeaveNothingBehind) {
    zt::scratch_dir dir;
    ov_ir_module *ir = zt::sample_module();
    bc_error error;

    std::string missing = dir.at("missing/sample.zbc");
    EXPECT_FALSE(ov_bytecode_write_ir_file(ir, missing.c_str(), nullptr, error.get()));
    EXPECT_EQ(error.record.status, 3u);
    EXPECT_EQ(error.code(), "OVB5003");
    std::string prefix = "cannot create temporary bytecode file '" + missing + ".tmp.";
    EXPECT_EQ(error.message().substr(0, prefix.size()), prefix) << error.message();
    std::string suffix = "': No such file or directory";
    ASSERT_GT(error.message().size(), suffix.size());
    EXPECT_EQ(error.message().substr(error.message().size() - suffix.size()), suffix);
    EXPECT_TRUE(dir.entries().empty());

    // A non-empty directory in the way: the rename fails, the temporary goes.
    std::string blocked = dir.at("blocked.zbc");
    ASSERT_EQ(mkdir(blocked.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((blocked + "/inside").c_str(), 0755), 0);
    EXPECT_FALSE(ov_bytecode_write_ir_file(ir, blocked.c_str(), nullptr, error.get()));
    EXPECT_EQ(error.code(), "OVB5003");
    prefix = "cannot atomically replace '" + blocked + "' with '" + blocked + ".tmp.";
    EXPECT_EQ(error.message().substr(0, prefix.size()), prefix) << error.message();
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"blocked.zbc"});

    EXPECT_FALSE(ov_bytecode_write_ir_file(ir, "", nullptr, error.get()));
    EXPECT_EQ(error.message(), "bytecode writer requires image data and a destination path");
    EXPECT_FALSE(ov_bytecode_write_file(nullptr, dir.at("x.zbc").c_str(), error.get()));
    EXPECT_EQ(error.code(), "OVB5001");
    EXPECT_EQ(error.message(), "bytecode writer requires a loaded module");
    ov_ir_module_free(ir);
}

// ---- the service guard module ----

// The guard a bundle carries with a service autostart file: every host that
// links it must provide VM ABI 1.11 and the built-in APPARGUMENTS.
TEST(BytecodeWrite, ServiceGuardModuleIsByteExact) {
    zt::ir_builder b("service_guard.zarno");
    b.imports(1);
    zt::fn_builder guard = b.function("ReservedServiceAbiGuard");
    guard.returns("INTEGER");
    guard.at(guard.block("entry"));
    zt::reg zero = guard.integer(0);
    guard.ret(zero);
    ov_ir_function &f = guard.fn();
    ov_ir_span_set(&f.span, "service_guard.zarno", 134, 4, 1, 23);
    ov_ir_span_set(&f.blocks[0].instructions[0].span, "service_guard.zarno", 186, 5, 9, 1);
    ov_ir_span_set(&f.blocks[0].instructions[1].span, "service_guard.zarno", 179, 5, 2, 1);

    ov_bytecode_import_spec spec = import_spec(
        "zarno.core", "APPARGUMENTS", OV_MODULE_SYMBOL_BUILTIN, "ReservedServiceAbiRequirement");
    ov_bytecode_write_options options;
    ov_bytecode_write_options_init(&options);
    options.module_name = "zarno.internal.service_abi_1_11";
    options.module_version = "1.11.0";
    options.imports = &spec;
    options.import_count = 1;
    options.no_default_exports = 1;
    bytes image = zt::encode(b.module(), &options);
    ASSERT_EQ(image.size(), 620u);
    EXPECT_EQ(image.size() - 64, 556u);
    EXPECT_EQ(zt::get_u32(image, 40), 556u);
    EXPECT_EQ(zt::get_u32(image, 16), 1u);  // spans kept

    bc_error error;
    module_ptr module(ov_bytecode_load_memory(image.data(), image.size(),
                                              "<zarno-service-abi-1.11>", nullptr, error.get()));
    ASSERT_NE(module, nullptr) << error.message();
    const ov_bytecode_module *m = module.get();
    EXPECT_STREQ(ov_bytecode_module_name(m), "zarno.internal.service_abi_1_11");
    EXPECT_STREQ(ov_bytecode_module_version(m), "1.11.0");
    EXPECT_EQ(ov_bytecode_module_format_major(m), 1u);
    EXPECT_EQ(ov_bytecode_module_format_minor(m), 3u);
    EXPECT_EQ(ov_bytecode_module_vm_abi_major(m), 1u);
    EXPECT_EQ(ov_bytecode_module_vm_abi_minor(m), 11u);
    EXPECT_EQ(ov_bytecode_module_required_capabilities(m), 0u);
    EXPECT_EQ(ov_bytecode_module_function_count(m), 1u);
    EXPECT_EQ(ov_bytecode_module_class_count(m), 0u);
    EXPECT_EQ(ov_bytecode_module_export_count(m), 0u);
    EXPECT_STREQ(ov_bytecode_module_source_name(m), "service_guard.zarno");
    EXPECT_STREQ(ov_bytecode_module_origin(m), "<zarno-service-abi-1.11>");
    ASSERT_EQ(ov_bytecode_module_import_count(m), 1u);
    ov_bytecode_import import{};
    ASSERT_TRUE(ov_bytecode_module_import_at(m, 0, &import));
    EXPECT_STREQ(import.module, "zarno.core");
    EXPECT_STREQ(import.symbol, "APPARGUMENTS");
    EXPECT_STREQ(import.local_name, "ReservedServiceAbiRequirement");
    EXPECT_STREQ(import.constraint, "");
    EXPECT_EQ(import.kind, OV_MODULE_SYMBOL_BUILTIN);
    EXPECT_EQ(import.optional, 0);
}

}  // namespace
