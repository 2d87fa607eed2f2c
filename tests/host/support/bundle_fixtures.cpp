/*
 * Produces the inputs of bundle tests along two routes. compile_module writes bytecode files,
 * bundle_options gathers paths and texts into C specification arrays, and create_bundle passes
 * them to the bundle builder. The other route skips that builder: console_metadata and the entry
 * helpers give plain values that a test can alter, and application_image encodes them as an
 * archive in memory, which write_bytes can put on disk. Most failures are recorded without
 * stopping the test, so cleanup still runs and the caller goes on.
 */
#include "host/support/bundle_fixtures.h"

#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "compiler/compile.h"
#include "host/archive.h"
#include "host/support/package_fixtures.h"
#include "runtime/diag.h"

namespace bundle_test {

void compile_module(const std::string &path, const std::string &source) {
    // Without a slash rfind gives npos, and adding 1 wraps it to 0, so a bare file name is kept
    // whole.
    std::string source_name = path.substr(path.rfind('/') + 1);
    source_name = source_name.substr(0, source_name.rfind('.')) + ".zarno";
    ov_diag diagnostics;
    ov_diag_init(&diagnostics);
    ov_compile_unit unit = {};
    bool built = ov_compile_unit_build(&unit, source_name.c_str(), source.c_str(), &diagnostics);
    if (!built) {
        char *text = nullptr;
        size_t size = 0;
        FILE *stream = open_memstream(&text, &size);
        ov_diag_print(&diagnostics, stream);
        // Closing comes before text is used: open_memstream sets the pointer and size only on a
        // flush or close. The buffer then belongs to this function, which frees it.
        fclose(stream);
        ADD_FAILURE() << "cannot compile " << source_name << ":\n" << text;
        free(text);
    } else {
        ov_compile_write_plan plan;
        ov_compile_write_plan_init(&plan, unit.model);
        ov_bytecode_error error;
        ov_bytecode_error_init(&error);
        // EXPECT and not ASSERT, because a return from here would skip the four cleanup calls
        // below. The message is read before the error that holds it is freed.
        EXPECT_TRUE(ov_bytecode_write_ir_file(unit.module, path.c_str(), &plan.options, &error))
            << (error.message != nullptr ? error.message : "");
        ov_bytecode_error_free(&error);
        ov_compile_write_plan_free(&plan);
    }
    ov_compile_unit_free(&unit);
    ov_diag_free(&diagnostics);
}

bundle_options::bundle_options(const std::string &name, const std::string &version,
                               const std::string &entry_module) {
    ov_bundle_create_options_init(&options);
    options.application_name = keep(name);
    options.application_version = keep(version);
    options.entry_module = keep(entry_module);
}

// The deque matters: push_back leaves its existing elements in place, so pointers handed out
// earlier stay valid. In a vector, growth would move short strings together with their characters
// and leave those pointers dangling.
const char *bundle_options::keep(const std::string &text) {
    texts_.push_back(text);
    return texts_.back().c_str();
}

bundle_options &bundle_options::module(const std::string &path) {
    // Each specification starts with its own size, and its texts go through keep, so the caller's
    // strings may be temporaries.
    modules_.push_back({sizeof(ov_bundle_module_spec), keep(path)});
    return *this;
}

bundle_options &bundle_options::package(const std::string &path, bool resources, bool natives) {
    packages_.push_back(
        {sizeof(ov_bundle_package_spec), keep(path), (uint8_t)resources, (uint8_t)natives});
    return *this;
}

bundle_options &bundle_options::resource(const std::string &source,
                                         const std::string &bundle_path) {
    resources_.push_back({sizeof(ov_bundle_resource_spec), keep(source), keep(bundle_path)});
    return *this;
}

bundle_options &bundle_options::native(const std::string &source, const std::string &bundle_path) {
    natives_.push_back({sizeof(ov_bundle_native_spec), keep(source), keep(bundle_path)});
    return *this;
}

// Arrays are wired in here and not as items are added, because a growing vector moves its storage.
// Adding an item after this call can leave the returned options pointing at old storage, so call
// get again first. It overwrites the array pointers and counts set directly in options, but leaves
// the other fields alone.
ov_bundle_create_options *bundle_options::get() {
    options.modules = modules_.empty() ? nullptr : modules_.data();
    options.module_count = modules_.size();
    options.packages = packages_.empty() ? nullptr : packages_.data();
    options.package_count = packages_.size();
    options.resources = resources_.empty() ? nullptr : resources_.data();
    options.resource_count = resources_.size();
    options.native_files = natives_.empty() ? nullptr : natives_.data();
    options.native_file_count = natives_.size();
    return &options;
}

void create_bundle(bundle_options &options, const std::string &output) {
    bundle_error error;
    // ASSERT leaves only this function; the calling test continues unless it checks for a fatal
    // failure itself. The & is bundle_error's own operator and yields the inner record.
    ASSERT_TRUE(ov_bundle_create(options.get(), output.c_str(), &error)) << error.message();
}

// The target is fixed and does not follow the machine running the tests. The module count is a
// literal too, so a test that adds a module entry must also change it.
std::map<std::string, std::string> console_metadata() {
    return {
        {"archive.kind", "application"},
        {"archive.version", "1.1"},
        {"application.name", "App"},
        {"application.version", "1.0.0"},
        {"application.entry-module", "app"},
        {"application.entry", "Main"},
        {"application.kind", "console"},
        {"module.count", "1"},
        {"required.capabilities", "0"},
        {"target.os", "macos"},
        {"target.arch", "arm64"},
    };
}

// Only the path is sanitized; the image keeps the real name. "my.mod" is stored as
// modules/my_mod.zbc, and so is "my/mod", so two such names collide. The replacement works per
// byte, which turns a two-byte UTF-8 letter into two underscores.
image_entry module_entry(const std::string &name, uint64_t capabilities) {
    std::string safe;
    for (char c : name) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
        safe += keep ? c : '_';
    }
    return {"modules/" + safe + ".zbc", OV_BUNDLE_ENTRY_MODULE,
            package_test::module_image(name, "1.0.0", capabilities)};
}

image_entry resource_entry(const std::string &path, const std::string &text) {
    return {path, OV_BUNDLE_ENTRY_RESOURCE, std::vector<uint8_t>(text.begin(), text.end())};
}

// Existing keys are overwritten but entries are appended, so a second call would add both
// resources twice. The capability value 64 changes only the metadata: module entries already in
// the list keep the capabilities they were made with.
void make_web_application(std::map<std::string, std::string> &metadata,
                          std::vector<image_entry> &entries) {
    metadata["application.kind"] = "web-gui";
    metadata["archive.version"] = "1.2";
    metadata["required.capabilities"] = "64";
    metadata["web.entry-resource"] = "resources/web/index.html";
    metadata["web.runtime-resource"] = "resources/web/runtime.js";
    metadata["web.bridge-version"] = "1.0";
    metadata["web.launch-mode"] = "browser";
    metadata["web.open-browser"] = "false";
    metadata["web.exit-on-disconnect"] = "true";
    entries.push_back(resource_entry("resources/web/index.html", "<html></html>"));
    entries.push_back(resource_entry("resources/web/runtime.js", "//"));
}

std::vector<uint8_t> application_image(const std::map<std::string, std::string> &metadata,
                                       const std::vector<image_entry> &entries) {
    // Fields and specs only borrow pointers into the arguments, which therefore have to outlive
    // the build call. Fields come out in the map's key order, entries in the order given.
    std::vector<ov_archive_metadata_field> fields;
    for (const auto &[key, value] : metadata)
        fields.push_back({key.c_str(), value.c_str()});
    std::vector<ov_archive_entry_spec> specs;
    // An empty vector's data() may be null, so an entry without bytes points here instead, with
    // size 0.
    static const uint8_t kNoBytes[1] = {0};
    for (const image_entry &entry : entries) {
        ov_archive_entry_spec spec = {};
        spec.path = entry.path.c_str();
        spec.kind = entry.kind;
        spec.bytes = entry.bytes.empty() ? kNoBytes : entry.bytes.data();
        spec.size = entry.bytes.size();
        specs.push_back(spec);
    }
    ov_archive_build_spec spec = {};
    spec.kind = OV_ARCHIVE_KIND_APPLICATION;
    spec.metadata = fields.data();
    spec.metadata_count = fields.size();
    spec.entries = specs.data();
    spec.entry_count = specs.size();
    // Starting from null and zero means that a build which fails without setting them yields an
    // empty vector, and free accepts the null.
    uint8_t *image = nullptr;
    uint64_t size = 0;
    ov_archive_error error;
    ov_archive_error_init(&error);
    EXPECT_TRUE(ov_archive_build_memory(&spec, &image, &size, &error))
        << (error.message != nullptr ? error.message : "");
    ov_archive_error_free(&error);
    std::vector<uint8_t> bytes(image, image + size);
    free(image);
    return bytes;
}

// Replaces an existing file but creates no directories; a path that cannot be opened is recorded
// as a failure.
void write_bytes(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), (std::streamsize)bytes.size());
    EXPECT_TRUE(out.good()) << path;
}

// A missing file reads as empty and records no failure.
std::vector<uint8_t> read_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>());
}

}  // namespace bundle_test
