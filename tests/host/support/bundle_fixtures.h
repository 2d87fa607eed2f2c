// Fixtures for bundle tests: bytecode files compiled from source text,
// creation options that own their specification arrays, application images
// built straight from metadata and entries (to reach the reader's rules that
// the builder never breaks), and error records that free themselves.
#ifndef ZARNO_TESTS_HOST_BUNDLE_FIXTURES_H
#define ZARNO_TESTS_HOST_BUNDLE_FIXTURES_H

#include <stdint.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "host/bundle.h"

namespace bundle_test {

// An ov_bundle_error that frees itself.
struct bundle_error {
    ov_bundle_error record;
    bundle_error() { ov_bundle_error_init(&record); }
    ~bundle_error() { ov_bundle_error_free(&record); }
    bundle_error(const bundle_error &) = delete;
    bundle_error &operator=(const bundle_error &) = delete;
    ov_bundle_error *operator&() { return &record; }
    uint32_t status() const { return record.status; }
    std::string code() const { return record.code; }
    std::string message() const { return record.message != nullptr ? record.message : ""; }
};

// An opened bundle that closes itself.
struct bundle_ptr {
    ov_bundle *bundle = nullptr;
    explicit bundle_ptr(ov_bundle *b = nullptr) : bundle(b) {}
    ~bundle_ptr() { ov_bundle_close(bundle); }
    bundle_ptr(const bundle_ptr &) = delete;
    bundle_ptr &operator=(const bundle_ptr &) = delete;
    ov_bundle *get() const { return bundle; }
};

// Compiles `source` and writes the module to `path`; fails the test on any
// diagnostic error. The source is named after the file ("dir/app.zbc" gives
// "app.zarno"), so a source without MODULE makes the module "app".
void compile_module(const std::string &path, const std::string &source);

// Creation options that keep their texts and arrays alive. Starts from
// ov_bundle_create_options_init with the given name, version and entry module.
class bundle_options {
public:
    explicit bundle_options(const std::string &name = "App", const std::string &version = "1.0.0",
                            const std::string &entry_module = "app");
    bundle_options &module(const std::string &path);
    bundle_options &package(const std::string &path, bool resources, bool natives);
    bundle_options &resource(const std::string &source, const std::string &bundle_path);
    bundle_options &native(const std::string &source, const std::string &bundle_path);
    // A text kept alive for the options' life; for option fields.
    const char *keep(const std::string &text);
    ov_bundle_create_options *get();  // arrays wired in
    ov_bundle_create_options options;

private:
    std::deque<std::string> texts_;
    std::vector<ov_bundle_module_spec> modules_;
    std::vector<ov_bundle_package_spec> packages_;
    std::vector<ov_bundle_resource_spec> resources_;
    std::vector<ov_bundle_native_spec> natives_;
};

// Creates the bundle; fails the test when creation fails.
void create_bundle(bundle_options &options, const std::string &output);

struct image_entry {
    std::string path;
    uint32_t kind;
    std::vector<uint8_t> bytes;
};

// The metadata of a valid console bundle whose one module is "app" (the
// bytes of module_entry("app")).
std::map<std::string, std::string> console_metadata();
image_entry module_entry(const std::string &name, uint64_t capabilities = 0);
image_entry resource_entry(const std::string &path, const std::string &text);
// Turns the metadata and entries of a console bundle into a web-gui application's (archive
// 1.2, browser launch, no browser opened, ending when the page disconnects): its entry page
// and runtime script are added as resources/web/index.html and resources/web/runtime.js.
void make_web_application(std::map<std::string, std::string> &metadata,
                          std::vector<image_entry> &entries);
// An application archive image; an empty value in `metadata` is kept as an
// empty field, a key missing from it is absent.
std::vector<uint8_t> application_image(const std::map<std::string, std::string> &metadata,
                                       const std::vector<image_entry> &entries);

void write_bytes(const std::string &path, const std::vector<uint8_t> &bytes);
std::vector<uint8_t> read_bytes(const std::string &path);

}  // namespace bundle_test

#endif  // ZARNO_TESTS_HOST_BUNDLE_FIXTURES_H
