// Packages: building from bytecode files, opening with the metadata and module
// checks, signing (bytes, provider, attached later), verification policies,
// native files by system and architecture, and the error record.
#include <string.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/archive.h"
#include "host/package.h"
#include "host/support/archive_images.h"
#include "host/support/package_fixtures.h"

using namespace package_test;
using archive_test::read_whole;
using archive_test::scratch_directory;
namespace fs = std::filesystem;

namespace {

// Lets a unique_ptr close the package on any exit from a test, including the early return of a
// failed ASSERT. unique_ptr skips its deleter when it holds null, so a refused open needs no
// special handling.
struct package_closer {
    void operator()(ov_package *package) const { ov_package_close(package); }
};
using package_ptr = std::unique_ptr<ov_package, package_closer>;

// A refused open comes back as an empty pointer with the reason in error, so callers can compare
// the result with nullptr directly and still read the code and message.
package_ptr open_package(const std::string &path, ov_package_error *error) {
    return package_ptr(ov_package_open(path.c_str(), error));
}

// Copies by range, not as a C string, so zero bytes inside a bytecode image survive and the
// comparison covers the full length.
std::string bytes_text(const std::vector<uint8_t> &bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// The content of an archive as editable maps, to rebuild packages no builder
// would make.
struct archive_content {
    uint32_t kind = 1;
    std::map<std::string, std::string> fields;
    struct entry {
        uint32_t kind;
        std::string data;
    };
    // Keyed by path, so a path can occur once only, and write_content passes the entries on in
    // sorted path order.
    std::map<std::string, entry> entries;
};

// Copies kind, metadata and entries into strings the result owns, so the content stays usable once
// the archive is freed. An archive that cannot be opened is recorded as a test failure and gives
// an empty content; the calling test still runs on.
archive_content read_content(const std::string &path) {
    ov_archive_error error;
    ov_archive_error_init(&error);
    ov_archive *archive = ov_archive_open_file(path.c_str(), 0, &error);
    EXPECT_NE(archive, nullptr) << (error.message != nullptr ? error.message : "");
    archive_content content;
    if (archive != nullptr) {
        content.kind = archive->kind;
        for (uint64_t i = 0; i < archive->metadata_count; ++i)
            content.fields[archive->metadata[i].key] = archive->metadata[i].value;
        for (uint64_t i = 0; i < archive->entry_count; ++i) {
            const ov_archive_entry &e = archive->entries[i];
            // The explicit size keeps zero bytes in the data. Metadata values above are taken as C
            // strings and end at their first zero byte.
            content.entries[e.path] = {e.kind, std::string((const char *)e.data, e.size)};
        }
    }
    ov_archive_free(archive);
    ov_archive_error_free(&error);
    return content;
}

// Rebuilds the container through the archive writer, so the changed content gets a container that
// is consistent in itself. That is what lets a mutated package pass the archive's identity check
// and reach the package's own checks; editing the file's bytes directly would stop earlier, at the
// checksum.
void write_content(const archive_content &content, const std::string &path) {
    std::vector<ov_archive_metadata_field> fields;
    // The binding must stay a reference. The specs below borrow c_str() and data() pointers, which
    // have to remain valid until the write call, and a loop copy would die after each iteration.
    for (const auto &[key, value] : content.fields)
        fields.push_back({key.c_str(), value.c_str()});
    std::vector<ov_archive_entry_spec> entries;
    for (const auto &[entry_path, entry] : content.entries) {
        entries.push_back({entry_path.c_str(), entry.kind, 0, (const uint8_t *)entry.data.data(),
                           entry.data.size(), nullptr});
    }
    ov_archive_build_spec spec = {content.kind,   fields.data(),  fields.size(),
                                  entries.data(), entries.size(), nullptr};
    ov_archive_error error;
    ov_archive_error_init(&error);
    EXPECT_TRUE(ov_archive_write_file(&spec, path.c_str(), &error))
        << (error.message != nullptr ? error.message : "");
    ov_archive_error_free(&error);
}

TEST(Package, RoundTripsThroughCreateOpenVerifyAndLoad) {
    std::string dir = scratch_directory("package_roundtrip");
    write_text(dir + "/logo.png", "PNG bytes");
    write_text(dir + "/libx.so", "ELF bytes");
    std::string resource_source = dir + "/logo.png";
    // The first field of a record is the record's own size, which creation checks: a record
    // claiming 4 bytes is refused in CreateRefusalsLeaveNoOutput. The source path is borrowed, so
    // resource_source has to live until make_package returns.
    const ov_package_resource_spec resources[] = {
        {sizeof(ov_package_resource_spec), resource_source.c_str(), "img/logo.png"}};
    std::string native_source = dir + "/libx.so";
    const ov_package_native_spec natives[] = {
        {sizeof(ov_package_native_spec), native_source.c_str(), "libx.so", "linux", "x86_64"}};
    ov_package_create_options options;
    ov_package_create_options_init(&options);
    options.description = "Tools";
    options.license = "MIT";
    options.resources = resources;
    options.resource_count = 1;
    options.natives = natives;
    options.native_count = 1;
    // The capability bits 0x41 are 64 + 1 = 65. They are checked below both as a number and as the
    // decimal text "65" in the metadata.
    std::string path = make_package(dir, "tools.zpkg", "my.mod/x", "1.2.3", 0x41, &options);

    package_error error;
    package_ptr package = open_package(path, &error);
    ASSERT_NE(package, nullptr) << error.message();
    EXPECT_EQ(std::string(ov_package_origin(package.get())), path);
    EXPECT_STREQ(ov_package_name(package.get()), "my.mod/x");
    EXPECT_STREQ(ov_package_module_name(package.get()), "my.mod/x");
    EXPECT_STREQ(ov_package_version(package.get()), "1.2.3");
    EXPECT_STREQ(ov_package_module_version(package.get()), "1.2.3");
    EXPECT_STREQ(ov_package_description(package.get()), "Tools");
    EXPECT_STREQ(ov_package_license(package.get()), "MIT");
    EXPECT_EQ(ov_package_required_capabilities(package.get()), 0x41u);
    EXPECT_FALSE(ov_package_is_signed(package.get()));
    EXPECT_STREQ(ov_package_signer_name(package.get()), "");
    // Starts at 99 so that the later check for 0 shows the call really writes the size for an
    // unsigned package, rather than leaving the variable alone.
    uint64_t signature_size = 99;
    EXPECT_EQ(ov_package_signature(package.get(), &signature_size), nullptr);
    EXPECT_EQ(signature_size, 0u);

    // Entries in the container's order; the module path keeps only ASCII
    // letters, digits, "-" and "_" of the name.
    std::vector<uint8_t> image = module_image("my.mod/x", "1.2.3", 0x41);
    ASSERT_EQ(ov_package_entry_count(package.get()), 3u);
    const char *paths[] = {"modules/my_mod_x.zbc", "native/linux-x86_64/libx.so",
                           "resources/img/logo.png"};
    // The order follows the path and not the kind: "native/" sorts before "resources/", so kind 3
    // comes before kind 2, although the options list the resource first.
    const uint32_t kinds[] = {1, 3, 2};
    for (uint64_t i = 0; i < 3; ++i) {
        ov_bundle_entry_info info;
        ASSERT_TRUE(ov_package_entry_at(package.get(), i, &info));
        EXPECT_STREQ(info.path, paths[i]);
        EXPECT_EQ(info.kind, kinds[i]);
    }
    EXPECT_EQ(package->module_index, 0u);
    uint64_t size = 0;
    const uint8_t *data = ov_package_entry_data(package.get(), 0, &size);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string((const char *)data, size), bytes_text(image));
    ov_bundle_entry_info info;
    // With three entries the valid indexes are 0 to 2, so 3 is the first one past the end. A
    // failed lookup must also clear its output: the path becomes null here, and the size, which
    // still held the image's length, becomes 0 below.
    EXPECT_FALSE(ov_package_entry_at(package.get(), 3, &info));
    EXPECT_EQ(info.path, nullptr);
    EXPECT_EQ(ov_package_entry_data(package.get(), 3, &size), nullptr);
    EXPECT_EQ(size, 0u);

    ov_archive *archive = package->archive;
    // The module id is the SHA-256 of the bytecode entry as hex text. The module loaded further
    // down must report the same text, which ties the metadata, the entry bytes and the loaded
    // module together.
    EXPECT_STREQ(ov_archive_metadata_get(archive, "module.id"), sha256_hex(image).c_str());
    EXPECT_STREQ(ov_archive_metadata_get(archive, "module.capabilities"), "65");
    EXPECT_STREQ(ov_archive_metadata_get(archive, "archive.kind"), "package");

    // A null policy is accepted and lets this unsigned package through.
    EXPECT_TRUE(ov_package_verify(package.get(), nullptr, &error)) << error.message();
    ov_bytecode_module *module = ov_package_load_module(package.get(), &error);
    ASSERT_NE(module, nullptr) << error.message();
    // A SHA-256 digest is 32 bytes, so 64 hex digits plus the terminating zero.
    char id[65];
    ov_bytecode_module_id_hex(module, id);
    EXPECT_EQ(std::string(id), sha256_hex(image));
    // The loaded module is freed on its own while the package is still open; closing the package
    // is left to the smart pointer.
    ov_bytecode_module_free(module);

    // The test does not create the "out" directory itself, so extraction has to cope with a
    // missing parent directory.
    std::string extracted = dir + "/out/module.zbc";
    ASSERT_TRUE(ov_package_extract_entry(package.get(), 0, extracted.c_str(), &error));
    EXPECT_EQ(read_whole(extracted), bytes_text(image));
    EXPECT_FALSE(ov_package_extract_entry(package.get(), 7, extracted.c_str(), &error));
    EXPECT_EQ(error.status(), OV_PACKAGE_INVALID_ARGUMENT);
    EXPECT_EQ(error.code(), "OVPKG8001");
    EXPECT_EQ(error.message(), "valid package entry index is required");
}

// Guards against anything that varies between builds, such as a clock value or the output name,
// getting into the file: the two outputs have different names and must still be identical.
TEST(Package, BuildingTheSameModuleTwiceGivesTheSameBytes) {
    std::string dir = scratch_directory("package_deterministic");
    std::string first = make_package(dir, "a.zpkg", "demo", "1.0.0");
    std::string second = make_package(dir, "b.zpkg", "demo", "1.0.0");
    EXPECT_EQ(read_whole(first), read_whole(second));
    // Two empty results would also compare equal, so the equality above proves something only
    // together with this check.
    EXPECT_FALSE(read_whole(first).empty());
}

// One refused call to ov_package_create. set starts from valid defaults and spoils one aspect of
// the options or the bytecode path; the remaining fields are the error that must come back.
struct create_case {
    const char *label;
    std::function<void(ov_package_create_options &, std::string &bytecode, std::string &dir)> set;
    uint32_t status;
    const char *code;
    std::string message;  // compared exactly; a leading '~' means "contains"
};

TEST(Package, CreateRefusalsLeaveNoOutput) {
    std::string dir = scratch_directory("package_create_refusals");
    write_module(dir + "/good.zbc", "demo", "1.0.0");
    write_module(dir + "/loose.zbc", "demo", "1.0");
    write_text(dir + "/junk.zbc", "not bytecode at all");
    write_text(dir + "/file.txt", "text");
    // Static because the options hold only pointers to these records, and the records only
    // pointers to their strings, while the create call runs after the case's lambda has returned.
    // Statics can also be used by lambdas that capture nothing. Each case that needs a record
    // overwrites it completely.
    static ov_package_resource_spec resource;
    static ov_package_native_spec native;
    static std::string source;
    source = dir + "/file.txt";
    // Captures nothing, so it converts to the plain function pointer that the options expect. The
    // cases that use it are refused because of how the other options are set, not because of what
    // it returns.
    auto provider = [](const uint8_t *, const char *, const char *, uint8_t *, uint64_t, void *,
                       char *, size_t) -> uint64_t { return 4; };
    // Status 1 marks bad arguments, 8 a problem with the bytecode and 2 an I/O failure. The code
    // prefix tells the layer: OVPKG for the package code, OVA for an error passed up from the
    // archive code. In the version case, "1.0" is refused where "1.0.0" is fine.
    const std::vector<create_case> cases = {
        {"small options", [](auto &o, auto &, auto &) { o.size = 8; }, 1, "OVPKG8001",
         "bytecode path, output path and a valid options structure are required"},
        {"empty bytecode path", [](auto &, auto &b, auto &) { b = ""; }, 1, "OVPKG8001",
         "bytecode path, output path and a valid options structure are required"},
        {"bytes and provider",
         [&](auto &o, auto &, auto &) {
             // Only the size is set and the signature pointer keeps its initial value, so a
             // nonzero size is already enough to count as direct signature bytes and clash with
             // the provider.
             o.signature_size = 3;
             o.signing_provider = provider;
         },
         1, "OVPKG8001", "direct signature bytes and a signing provider are mutually exclusive"},
        {"missing bytecode", [](auto &, auto &b, auto &d) { b = d + "/none.zbc"; }, 8, "OVPKG8008",
         "~cannot load package bytecode '"},
        {"bytecode junk", [](auto &, auto &b, auto &d) { b = d + "/junk.zbc"; }, 8, "OVPKG8008",
         "~/junk.zbc': "},
        {"loose version", [](auto &, auto &b, auto &d) { b = d + "/loose.zbc"; }, 8, "OVPKG8008",
         "package bytecode requires a named module and strict version"},
        {"count without array", [](auto &o, auto &, auto &) { o.resource_count = 1; }, 1,
         "OVPKG8001", "invalid package resource or native-file list"},
        {"resource short record",
         [](auto &o, auto &, auto &) {
             // The declared size of 4 is too small for the record, so it is refused by its index,
             // although the source file exists and the target name is good.
             resource = {4, source.c_str(), "a.txt"};
             o.resources = &resource;
             o.resource_count = 1;
         },
         1, "OVPKG8001", "invalid resource specification at index 0"},
        {"resource escapes",
         [](auto &o, auto &, auto &) {
             resource = {sizeof resource, source.c_str(), "../a.txt"};
             o.resources = &resource;
             o.resource_count = 1;
         },
         1, "OVPKG8001", "invalid package resource target '../a.txt'"},
        {"native system case",
         [](auto &o, auto &, auto &) {
             // System names are matched with their case: "linux" is accepted in other tests,
             // "Linux" is not.
             native = {sizeof native, source.c_str(), "libx.so", "Linux", "x86_64"};
             o.natives = &native;
             o.native_count = 1;
         },
         1, "OVPKG8001", "invalid native-file specification at index 0"},
        {"native universal",
         [](auto &o, auto &, auto &) {
             // "macos" is accepted with "arm64" elsewhere in these tests, so it is the
             // architecture "universal" that makes this record invalid.
             native = {sizeof native, source.c_str(), "libx.so", "macos", "universal"};
             o.natives = &native;
             o.native_count = 1;
         },
         1, "OVPKG8001", "invalid native-file specification at index 0"},
        {"native absolute name",
         [](auto &o, auto &, auto &) {
             native = {sizeof native, source.c_str(), "/libx.so", "linux", "arm64"};
             o.natives = &native;
             o.native_count = 1;
         },
         1, "OVPKG8001", "invalid native-file specification at index 0"},
        {"resource source missing",
         [](auto &o, auto &, auto &d) {
             // The record keeps a pointer into this string, so it must outlive the lambda. It is
             // assigned in a separate statement because a static initialiser would run only on the
             // first call.
             static std::string missing;
             missing = d + "/missing.txt";
             resource = {sizeof resource, missing.c_str(), "a.txt"};
             o.resources = &resource;
             o.resource_count = 1;
         },
         2, "OVA8002", "~cannot open '"},
        {"provider without signer",
         [&](auto &o, auto &, auto &) {
             o.signing_provider = provider;
             o.signature_algorithm = "ed25519";
         },
         1, "OVPKG8001", "a signing provider requires an algorithm and signer name"},
        {"direct signature without signer",
         [](auto &o, auto &, auto &) {
             // An incomplete direct signature is turned down by the archive layer, hence the
             // OVA8001 code. The case above, a provider without a signer, is caught by the package
             // layer with OVPKG8001.
             static const uint8_t bytes[] = {1, 2, 3};
             o.signature = bytes;
             o.signature_size = 3;
             o.signature_algorithm = "ed25519";
         },
         1, "OVA8001", "invalid archive signature specification"},
    };
    for (const create_case &c : cases) {
        SCOPED_TRACE(c.label);
        ov_package_create_options options;
        ov_package_create_options_init(&options);
        std::string bytecode = dir + "/good.zbc";
        // A copy, so that a case, which receives the directory by mutable reference, cannot change
        // the path used by the cases after it.
        std::string base = dir;
        c.set(options, bytecode, base);
        // All cases share this output path. The check at the end of each round therefore also
        // guarantees that the next one starts without an output file.
        std::string output = dir + "/out.zpkg";
        package_error error;
        EXPECT_FALSE(ov_package_create(bytecode.c_str(), output.c_str(), &options, &error));
        EXPECT_EQ(error.status(), c.status);
        EXPECT_EQ(error.code(), c.code);
        // The marker is cut off before searching: "~/junk.zbc': " asks for "/junk.zbc': " anywhere
        // in the message, because the full text contains the scratch directory and a reason from
        // the bytecode reader.
        if (c.message[0] == '~')
            EXPECT_NE(error.message().find(c.message.substr(1)), std::string::npos)
                << error.message();
        else
            EXPECT_EQ(error.message(), c.message);
        EXPECT_FALSE(fs::exists(output));
    }
    // The loop below would pass trivially on an empty directory, so this first confirms there is
    // something to look at.
    EXPECT_EQ(fs::directory_iterator(dir) == fs::directory_iterator(), false);
    // A refused create must not leave a temporary file behind either; such names are recognised by
    // ".tmp.".
    for (const auto &item : fs::directory_iterator(dir))
        EXPECT_EQ(item.path().filename().string().find(".tmp."), std::string::npos);
}

// One change to a good package and the outcome of opening it. Status 0 means the package must
// still open. A null message means only the fixed start of the text is compared, since the rest
// comes from the bytecode check.
struct open_case {
    const char *label;
    std::function<void(archive_content &)> mutate;
    uint32_t status;
    const char *code;
    const char *message;
};

TEST(Package, OpenRefusesInconsistentPackages) {
    std::string dir = scratch_directory("package_open_refusals");
    std::string good = make_package(dir, "good.zpkg", "demo", "1.0.0", 0x40);
    const char *metadata_message = "package metadata is missing, inconsistent, or non-canonical";
    // Gives back a mutation that stores one field. The captured values are bare pointers, which is
    // fine because the cases pass string literals, and those live for the whole program.
    auto set = [](const char *key, const char *value) {
        return [=](archive_content &c) { c.fields[key] = value; };
    };
    auto drop = [](const char *key) { return [=](archive_content &c) { c.fields.erase(key); }; };
    // Status 5 means the metadata is wrong in itself, 8 that it does not fit the contained module.
    // The package needs 0x40 = 64: "0064" opens because the value is compared as a number, "65" is
    // well formed but differs, "+64" is refused for its sign, and 18446744073709551616 is 2^64,
    // one more than 64 bits can hold.
    const std::vector<open_case> cases = {
        {"package version differs", set("package.version", "1.0.1"), 5, "OVPKG8005",
         metadata_message},
        {"loose version",
         [](archive_content &c) {
             // Both versions change together so that they still agree. The refusal then comes from
             // the form of "1.0" and not from a difference between the two fields.
             c.fields["package.version"] = c.fields["module.version"] = "1.0";
         },
         5, "OVPKG8005", metadata_message},
        {"name differs", set("package.name", "Demo"), 5, "OVPKG8005", metadata_message},
        {"empty capabilities", set("module.capabilities", ""), 5, "OVPKG8005", metadata_message},
        {"signed capabilities", set("module.capabilities", "+64"), 5, "OVPKG8005",
         metadata_message},
        {"overflowing capabilities", set("module.capabilities", "18446744073709551616"), 5,
         "OVPKG8005", metadata_message},
        {"archive version", set("archive.version", "1.1"), 5, "OVPKG8005", metadata_message},
        {"kind text", set("archive.kind", "application"), 5, "OVPKG8005", metadata_message},
        {"short id", set("module.id", "abc"), 5, "OVPKG8005", metadata_message},
        {"module path escapes", set("module.path", "../demo.zbc"), 5, "OVPKG8005",
         metadata_message},
        {"no module name", drop("module.name"), 5, "OVPKG8005", metadata_message},
        {"module entry missing", set("module.path", "modules/other.zbc"), 8, "OVPKG8008",
         "package bytecode entry 'modules/other.zbc' is missing"},
        {"module entry is a resource",
         [](archive_content &c) { c.entries["modules/demo.zbc"].kind = 2; }, 8, "OVPKG8008",
         "package bytecode entry 'modules/demo.zbc' is missing"},
        {"uppercase id",
         [](archive_content &c) {
             // The result is still 64 hex digits, so it passes the form check that refuses "abc"
             // with status 5. It then fails the comparison with the module's lowercase id, which
             // shows that the comparison minds case.
             for (char &ch : c.fields["module.id"])
                 ch = (char)toupper((unsigned char)ch);
         },
         8, "OVPKG8008", "package metadata does not match the contained bytecode module"},
        {"capabilities differ from the module", set("module.capabilities", "0064"), 0, "", ""},
        {"capabilities differ", set("module.capabilities", "65"), 8, "OVPKG8008",
         "package metadata does not match the contained bytecode module"},
        {"module bytes broken",
         [](archive_content &c) { c.entries["modules/demo.zbc"].data[70] ^= 1; }, 8, "OVPKG8008",
         nullptr},
        {"application container", [](archive_content &c) { c.kind = 2; }, 3, "OVA8004",
         "archive kind does not match the requested container type"},
    };
    archive_content original = read_content(good);
    for (const open_case &c : cases) {
        SCOPED_TRACE(c.label);
        // Each case changes its own copy, so mutations do not pile up and a refusal can be put
        // down to a single change.
        archive_content content = original;
        c.mutate(content);
        std::string path = dir + "/case.zpkg";
        write_content(content, path);
        package_error error;
        package_ptr package = open_package(path, &error);
        if (c.status == 0) {
            EXPECT_NE(package, nullptr) << error.message();
            continue;
        }
        EXPECT_EQ(package, nullptr);
        EXPECT_EQ(error.status(), c.status);
        EXPECT_EQ(error.code(), c.code);
        if (c.message != nullptr)
            EXPECT_EQ(error.message(), c.message);
        else
            EXPECT_EQ(error.message().rfind("package bytecode is invalid: ", 0), 0u)
                << error.message();
    }

    // A flipped byte in the file is the container's finding: a digest
    // mismatch becomes an identity mismatch, with the archive's code kept.
    std::string bytes = read_whole(good);
    // Edits the raw file because write_content would produce a container matching the changed
    // data. The byte is the third from the end, while the error reports offset 64, so the offset
    // does not point at the damaged byte.
    bytes[bytes.size() - 3] ^= 0x20;
    write_text(dir + "/flipped.zpkg", bytes);
    package_error error;
    EXPECT_EQ(open_package(dir + "/flipped.zpkg", &error), nullptr);
    EXPECT_EQ(error.status(), OV_PACKAGE_IDENTITY_MISMATCH);
    EXPECT_EQ(error.code(), "OVA8009");
    EXPECT_EQ(error.message(), "archive identity checksum mismatch");
    EXPECT_EQ(error.record.offset, 64u);

    // Reuses the error of the failed open above: the new failure must replace its status and code.
    // The package status is the I/O error, again with the archive's own code kept.
    EXPECT_EQ(open_package(dir + "/absent.zpkg", &error), nullptr);
    EXPECT_EQ(error.status(), OV_PACKAGE_IO_ERROR);
    EXPECT_EQ(error.code(), "OVA8002");
}

// A signing provider that signs with the reversed signing id and counts calls.
struct signer_state {
    int calls = 0;
    // Returned when the provider is asked for the size, that is, with a null output. second_size
    // is returned when it is given a buffer; setting the two apart plays a provider that changes
    // its mind.
    uint64_t first_size = 8;
    uint64_t second_size = 8;
    const char *message = nullptr;
    uint8_t seen_id[32] = {};
};

// Called in two steps through the same function: a null output asks for the size, a buffer asks
// for the bytes. The expectations on algorithm, signer and message buffer hold for both steps, so
// a test using it has to set "test-alg" and "tester".
uint64_t test_signer(const uint8_t *signing_id, const char *algorithm, const char *signer,
                     uint8_t *output, uint64_t capacity, void *user, char *message,
                     size_t message_capacity) {
    auto *state = (signer_state *)user;
    ++state->calls;
    EXPECT_STREQ(algorithm, "test-alg");
    EXPECT_STREQ(signer, "tester");
    EXPECT_EQ(message_capacity, 256u);
    // The message buffer must arrive empty on each call; otherwise old text could be reported as
    // the provider's reason.
    EXPECT_EQ(message[0], '\0');
    memcpy(state->seen_id, signing_id, 32);
    if (state->message != nullptr)
        snprintf(message, message_capacity, "%s", state->message);
    if (output == nullptr)
        return state->first_size;
    // Fills the capacity it was given and not second_size, so a case that announces 9 bytes after
    // asking for 8 cannot write past the buffer. The index wraps every 32 bytes: i = 0 takes id
    // byte 31, i = 31 takes byte 0, i = 32 takes byte 31 again.
    for (uint64_t i = 0; i < capacity; ++i)
        output[i] = signing_id[31 - i % 32];
    return state->second_size;
}

TEST(Package, SigningWithBytesProviderAndAttachKeepsTheId) {
    std::string dir = scratch_directory("package_signing");
    std::string plain = make_package(dir, "plain.zpkg", "demo", "2.0.0");
    package_error error;
    package_ptr unsigned_package = open_package(plain, &error);
    ASSERT_NE(unsigned_package, nullptr);
    char id[65];
    ov_package_id_hex(unsigned_package.get(), id);

    // Direct bytes.
    static const uint8_t bytes[] = {'s', 'i', 'g'};
    ov_package_create_options options;
    ov_package_create_options_init(&options);
    options.signature_algorithm = "ed25519";
    options.signer_name = "release";
    options.signature = bytes;
    options.signature_size = sizeof bytes;
    std::string direct = make_package(dir, "direct.zpkg", "demo", "2.0.0", 0, &options);
    package_ptr signed_package = open_package(direct, &error);
    ASSERT_NE(signed_package, nullptr) << error.message();
    EXPECT_TRUE(ov_package_is_signed(signed_package.get()));
    EXPECT_STREQ(ov_package_signature_algorithm(signed_package.get()), "ed25519");
    EXPECT_STREQ(ov_package_signer_name(signed_package.get()), "release");
    uint64_t size = 0;
    const uint8_t *signature = ov_package_signature(signed_package.get(), &size);
    EXPECT_EQ(std::string((const char *)signature, size), "sig");
    char signed_id[65];
    ov_package_id_hex(signed_package.get(), signed_id);
    // The package id does not depend on the signature: signed and unsigned builds of the same
    // module share it. Attaching a signature later relies on this.
    EXPECT_STREQ(signed_id, id);

    // A provider: asked for the size, then for the bytes, over the signing id.
    signer_state state;
    // The options must be reset here. The direct bytes from the first build would still be set,
    // and bytes together with a provider are refused as mutually exclusive.
    ov_package_create_options_init(&options);
    options.signature_algorithm = "test-alg";
    options.signer_name = "tester";
    options.signing_provider = test_signer;
    options.signing_user_data = &state;
    std::string provided = make_package(dir, "provided.zpkg", "demo", "2.0.0", 0, &options);
    // One call for the size and one for the bytes. A further call would mean that the provider is
    // asked to sign more than once per build.
    EXPECT_EQ(state.calls, 2);
    package_ptr provided_package = open_package(provided, &error);
    ASSERT_NE(provided_package, nullptr) << error.message();
    // The id handed to the signer during the build must be the one the finished package reports,
    // since that is what a later verification works with. It also equals the unsigned package's
    // signing id, checked next.
    EXPECT_EQ(memcmp(state.seen_id, ov_package_signing_id(provided_package.get()), 32), 0);
    EXPECT_EQ(memcmp(ov_package_signing_id(provided_package.get()),
                     ov_package_signing_id(unsigned_package.get()), 32),
              0);
    signature = ov_package_signature(provided_package.get(), &size);
    ASSERT_EQ(size, 8u);
    // The signer writes the id backwards, so its first output byte is the last byte of the id.
    // This shows that the provider's bytes reached the file unchanged.
    EXPECT_EQ(signature[0], state.seen_id[31]);

    // Attaching a signature afterwards gives the same image as signing at build.
    std::string attached = dir + "/attached.zpkg";
    // Algorithm, signer and bytes repeat those of the direct build; the files can only be
    // identical if all three match.
    ASSERT_TRUE(ov_package_attach_signature(plain.c_str(), attached.c_str(), "ed25519", "release",
                                            bytes, sizeof bytes, &error))
        << error.message();
    EXPECT_EQ(read_whole(attached), read_whole(direct));
    EXPECT_FALSE(ov_package_attach_signature(plain.c_str(), attached.c_str(), "ed25519", "", bytes,
                                             sizeof bytes, &error));
    EXPECT_EQ(error.status(), OV_PACKAGE_INVALID_ARGUMENT);
    EXPECT_EQ(error.code(), "OVPKG8001");
}

TEST(Package, SigningProviderFailuresAreSignatureErrors) {
    std::string dir = scratch_directory("package_signing_failures");
    write_module(dir + "/m.zbc", "demo", "1.0.0");
    // first and second are the sizes the provider returns to the size query and to the signing
    // call. 16777217 is 2^24 + 1, refused as too large, while 8 followed by 9 is refused because
    // the size changed. If the provider leaves a message, it is reported in place of the general
    // reason.
    struct provider_case {
        const char *label;
        uint64_t first;
        uint64_t second;
        const char *provider_message;
        const char *expected;
    } cases[] = {
        {"no size, no message", 0, 0, nullptr, "signing provider failed: invalid signature size"},
        {"no size, a message", 0, 0, "key locked", "signing provider failed: key locked"},
        {"too large", 16777217, 16777217, nullptr,
         "signing provider failed: invalid signature size"},
        {"size changed", 8, 9, nullptr, "signing provider failed: signature size changed"},
    };
    for (const provider_case &c : cases) {
        SCOPED_TRACE(c.label);
        signer_state state;
        state.first_size = c.first;
        state.second_size = c.second;
        state.message = c.provider_message;
        ov_package_create_options options;
        ov_package_create_options_init(&options);
        options.signature_algorithm = "test-alg";
        options.signer_name = "tester";
        options.signing_provider = test_signer;
        options.signing_user_data = &state;
        std::string output = dir + "/out.zpkg";
        package_error error;
        EXPECT_FALSE(ov_package_create((dir + "/m.zbc").c_str(), output.c_str(), &options, &error));
        EXPECT_EQ(error.status(), OV_PACKAGE_INVALID_SIGNATURE);
        EXPECT_EQ(error.code(), "OVPKG8010");
        EXPECT_EQ(error.message(), c.expected);
        EXPECT_FALSE(fs::exists(output));
    }
}

struct trust_state {
    int calls = 0;
    bool answer = true;
    const char *message = nullptr;
};

// Answers as its trust_state says and counts the calls. Its expectations are tied to the signed
// package in VerifyPolicies, which uses "ed25519" and the bytes "sig".
bool test_trust(const ov_package *package, const uint8_t *signing_id, const char *algorithm,
                const char *, const uint8_t *signature, uint64_t size, void *user, char *message,
                size_t capacity) {
    auto *state = (trust_state *)user;
    ++state->calls;
    // Compares pointers, not contents: the provider is handed the package's own signing id and no
    // copy of it.
    EXPECT_EQ(signing_id, ov_package_signing_id(package));
    EXPECT_STREQ(algorithm, "ed25519");
    EXPECT_EQ(std::string((const char *)signature, size), "sig");
    if (state->message != nullptr)
        snprintf(message, capacity, "%s", state->message);
    return state->answer;
}

TEST(Package, VerifyPolicies) {
    std::string dir = scratch_directory("package_verify");
    std::string plain = make_package(dir, "plain.zpkg", "demo", "1.0.0", 0x40);
    static const uint8_t bytes[] = {'s', 'i', 'g'};
    std::string signed_path = dir + "/signed.zpkg";
    package_error error;
    ASSERT_TRUE(ov_package_attach_signature(plain.c_str(), signed_path.c_str(), "ed25519", "rel",
                                            bytes, sizeof bytes, &error));
    package_ptr unsigned_package = open_package(plain, &error);
    package_ptr signed_package = open_package(signed_path, &error);
    ASSERT_NE(unsigned_package, nullptr);
    ASSERT_NE(signed_package, nullptr);

    // use_signed picks the package, the next five fields set up the policy and the trust provider,
    // and the last three are the expected result. calls matters as much as status, because it
    // shows whether the provider was consulted at all.
    struct verify_case {
        const char *label;
        bool use_signed;
        uint8_t require;
        uint8_t verify;
        uint64_t mask;
        bool provider;
        bool answer;
        const char *provider_message;
        uint32_t status;
        const char *message;
        int calls;
    } cases[] = {
        {"default policy, signed: not examined", true, 0, 0, UINT64_MAX, false, true, nullptr, 0,
         "", 0},
        {"default policy, unsigned", false, 0, 0, UINT64_MAX, false, true, nullptr, 0, "", 0},
        {"signature required, unsigned", false, 1, 0, UINT64_MAX, false, true, nullptr, 9,
         "package signature is required by policy", 0},
        {"signature required, present", true, 1, 0, UINT64_MAX, false, true, nullptr, 0, "", 0},
        {"verification without provider", true, 0, 1, UINT64_MAX, false, true, nullptr, 10,
         "signature verification was requested without a trust provider", 0},
        {"verification asked, provider refuses", true, 0, 1, UINT64_MAX, true, false, nullptr, 10,
         "package signature is not trusted: trust provider rejected it", 1},
        {"provider refuses with a reason", true, 0, 0, UINT64_MAX, true, false, "unknown signer",
         10, "package signature is not trusted: unknown signer", 1},
        {"provider accepts", true, 1, 1, UINT64_MAX, true, true, nullptr, 0, "", 1},
        {"provider not asked for unsigned", false, 0, 0, UINT64_MAX, true, false, nullptr, 0, "",
         0},
        {"capability outside mask", true, 0, 0, 0x3f, true, true, nullptr, 11,
         "package requires capabilities outside the allowed policy mask", 0},
        {"capability inside mask", false, 0, 0, 0x40, false, true, nullptr, 0, "", 0},
    };
    // The packages need 0x40. Mask 0x3f covers bits 0 to 5 and so leaves 0x40 outside, giving
    // status 11; mask 0x40 covers it. The refused case has a provider that would accept, yet
    // expects 0 calls, so capabilities are settled before the provider is asked. A provider is
    // consulted for a signed package even when verify is 0, but not for an unsigned one.
    for (const verify_case &c : cases) {
        SCOPED_TRACE(c.label);
        // New for each case, so the call counter starts at 0 and no message carries over.
        trust_state trust;
        trust.answer = c.answer;
        trust.message = c.provider_message;
        ov_package_verify_policy policy;
        ov_package_verify_policy_init(&policy);
        policy.require_signature = c.require;
        policy.verify_signature = c.verify;
        policy.allowed_capabilities = c.mask;
        if (c.provider) {
            policy.trust_provider = test_trust;
            policy.trust_user_data = &trust;
        }
        package_error verify_error;
        bool accepted = ov_package_verify(
            c.use_signed ? signed_package.get() : unsigned_package.get(), &policy, &verify_error);
        EXPECT_EQ(accepted, c.status == 0);
        EXPECT_EQ(verify_error.status(), c.status);
        EXPECT_EQ(verify_error.message(), c.message);
        EXPECT_EQ(trust.calls, c.calls);
    }

    ov_package_verify_policy small;
    ov_package_verify_policy_init(&small);
    // A policy whose declared size is too small is refused as an argument error, before its
    // contents count.
    small.size = 4;
    EXPECT_FALSE(ov_package_verify(signed_package.get(), &small, &error));
    EXPECT_EQ(error.message(), "valid package and verification policy are required");
    EXPECT_FALSE(ov_package_verify(nullptr, nullptr, &error));
    EXPECT_EQ(error.code(), "OVPKG8001");
}

TEST(Package, NativeFilesBySystemAndArchitecture) {
    std::string dir = scratch_directory("package_native");
    // The text is 7 bytes long, which is the size expected for the native file further down.
    write_text(dir + "/lib", "library");
    std::string source = dir + "/lib";
    const ov_package_native_spec natives[] = {
        {sizeof(ov_package_native_spec), source.c_str(), "libx.dylib", "macos", "arm64"},
        {sizeof(ov_package_native_spec), source.c_str(), "libx.so", "linux", "x86_64"},
        {sizeof(ov_package_native_spec), source.c_str(), "plugins/liby.so", "linux", "x86_64"},
    };
    ov_package_create_options options;
    ov_package_create_options_init(&options);
    options.natives = natives;
    options.native_count = 3;
    std::string built = make_package(dir, "n.zpkg", "demo", "1.0.0", 0, &options);

    // Kind-3 entries that only look alike, added to a rebuilt copy.
    archive_content content = read_content(built);
    // The first entry shares the text "native/linux-x86_64" but not the slash after it; the second
    // is in the right directory but has kind 2. Neither may be counted, so linux on x86_64 stays
    // at 2.
    content.entries["native/linux-x86_64-extra/libz.so"] = {3, "z"};
    content.entries["native/linux-x86_64/libr.so.txt"] = {2, "resource, not native"};
    write_content(content, dir + "/mixed.zpkg");
    package_error error;
    package_ptr package = open_package(dir + "/mixed.zpkg", &error);
    ASSERT_NE(package, nullptr) << error.message();

    struct count_case {
        const char *os;
        const char *arch;
        uint64_t count;
    } counts[] = {{"macos", "arm64", 1},  {"linux", "x86_64", 2},   {"macos", "universal", 0},
                  {"Linux", "x86_64", 0}, {"windows", "x86_64", 0}, {"linux", "arm64", 0}};
    for (const count_case &c : counts)
        EXPECT_EQ(ov_package_native_count(package.get(), c.os, c.arch), c.count)
            << c.os << "-" << c.arch;

    ov_package_native_file file;
    // The index runs over the files of this system and architecture alone, in path order:
    // "libx.so" is 0 and "plugins/liby.so" is 1. The file name is the path after
    // "native/linux-x86_64/", so it keeps its subdirectory.
    ASSERT_TRUE(ov_package_native_at(package.get(), "linux", "x86_64", 1, &file));
    EXPECT_STREQ(file.path, "native/linux-x86_64/plugins/liby.so");
    EXPECT_STREQ(file.file_name, "plugins/liby.so");
    EXPECT_STREQ(file.os, "linux");
    EXPECT_EQ(file.size, 7u);
    ASSERT_TRUE(ov_package_native_at(package.get(), "linux", "x86_64", 0, &file));
    EXPECT_STREQ(file.file_name, "libx.so");
    EXPECT_FALSE(ov_package_native_at(package.get(), "linux", "x86_64", 2, &file));
    EXPECT_FALSE(ov_package_native_at(package.get(), "macos", "universal", 0, &file));
    EXPECT_EQ(ov_package_native_count(nullptr, "linux", "x86_64"), 0u);
}

TEST(PackageError, PrintAndNames) {
    // Offset 0 means no position and is left out of the text, while 64 adds " at byte 64". The
    // last case has neither code nor message: the printer then falls back to OVPKG8000 and to the
    // name of status 12.
    struct print_case {
        uint32_t status;
        uint64_t offset;
        const char *code;
        const char *message;
        const char *expected;
    } cases[] = {
        {0, 0, "", "ignored", ""},
        {5, 0, "OVPKG8005", "bad", "package: error OVPKG8005: bad\n"},
        {5, 64, "OVA8009", "mismatch", "package: error OVA8009 at byte 64: mismatch\n"},
        {12, 0, "", nullptr, "package: error OVPKG8000: package not found\n"},
    };
    for (const print_case &c : cases) {
        package_error error;
        if (c.status != 0) {
            error.record.status = c.status;
            error.record.offset = c.offset;
            snprintf(error.record.code, sizeof error.record.code, "%s", c.code);
            // The record gets its own heap copy, since the literal in the table must not be freed.
            error.record.message = c.message != nullptr ? strdup(c.message) : nullptr;
        }
        char *text = nullptr;
        size_t length = 0;
        FILE *stream = open_memstream(&text, &length);
        ov_package_error_print(&error.record, stream);
        // The stream must be closed before text and length are read, because open_memstream
        // guarantees them only after a flush or close. The buffer then belongs to the caller,
        // hence the free below.
        fclose(stream);
        EXPECT_EQ(std::string(text, length), c.expected);
        free(text);
    }
    EXPECT_STREQ(ov_package_status_name(0), "ok");
    EXPECT_STREQ(ov_package_status_name(2), "I/O error");
    EXPECT_STREQ(ov_package_status_name(13), "package cache error");
    // 13 is the last status with a name here; a number beyond it gets a fixed text instead of a
    // null pointer.
    EXPECT_STREQ(ov_package_status_name(14), "unknown package status");

    // A long message is kept whole; a later error replaces the earlier one.
    std::string dir = scratch_directory("package_error_long");
    // Long enough to show that the message is not cut to a small fixed buffer. The null options
    // below are accepted as well, since the failure reported is about the bytecode path and not
    // about the options.
    std::string long_name(900, 'n');
    package_error error;
    EXPECT_FALSE(
        ov_package_create((dir + "/" + long_name).c_str(), (dir + "/o").c_str(), nullptr, &error));
    EXPECT_NE(error.message().find(long_name), std::string::npos);
    EXPECT_GT(error.message().size(), 900u);
    // Uses the same error object again. The exact comparison that follows would fail if any of the
    // long message were left.
    EXPECT_FALSE(ov_package_create("", "", nullptr, &error));
    EXPECT_EQ(error.message(),
              "bytecode path, output path and a valid options structure are required");
}

}  // namespace
