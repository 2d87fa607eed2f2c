/*
 * Makes bytecode modules and packages for tests. module_image encodes an empty module in memory,
 * write_module stores that image through write_text, and make_package turns the stored file into a
 * package. Failures are recorded without stopping the test.
 */
#include "host/support/package_fixtures.h"

#include <stdlib.h>

#include <fstream>

#include <gtest/gtest.h>

#include "runtime/sha256.h"
#include "vm/bytecode.h"
#include "vm/ir.h"

namespace package_test {

std::vector<uint8_t> module_image(const std::string &name, const std::string &version,
                                  uint64_t capabilities) {
    ov_ir_module *module = ov_ir_module_new("fixture.zs");
    ov_bytecode_write_options options;
    ov_bytecode_write_options_init(&options);
    options.module_name = name.c_str();
    options.module_version = version.c_str();
    options.required_capabilities = capabilities;
    uint8_t *image = nullptr;
    uint64_t size = 0;
    ov_bytecode_error error;
    ov_bytecode_error_init(&error);
    // The options only point at the caller's name and version, which stay alive throughout this
    // call. The encoded image is a separate buffer, copied and freed after the module is gone.
    bool encoded = encode_ir_image(module, &options, &image, &size, &error);
    EXPECT_TRUE(encoded) << (error.message != nullptr ? error.message : "");
    ov_bytecode_error_free(&error);
    ov_ir_module_free(module);
    std::vector<uint8_t> bytes(image, image + size);
    free(image);
    return bytes;
}

void write_module(const std::string &path, const std::string &name, const std::string &version,
                  uint64_t capabilities) {
    std::vector<uint8_t> image = module_image(name, version, capabilities);
    // Building the string from a range keeps the image's zero bytes, and write_text writes its
    // full length in binary mode.
    write_text(path, std::string(image.begin(), image.end()));
}

void write_text(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    EXPECT_TRUE(out.good()) << path;
}

std::string make_package(const std::string &dir, const std::string &file, const std::string &name,
                         const std::string &version, uint64_t capabilities,
                         const ov_package_create_options *options) {
    // The module stays beside the package: file "demo" leaves both demo.zbc and demo in dir, which
    // must already exist. The path is returned even if creation failed.
    std::string zbc = dir + "/" + file + ".zbc";
    std::string path = dir + "/" + file;
    write_module(zbc, name, version, capabilities);
    package_error error;
    EXPECT_TRUE(ov_package_create(zbc.c_str(), path.c_str(), options, &error)) << error.message();
    return path;
}

std::string sha256_hex(const std::vector<uint8_t> &bytes) {
    uint8_t digest[32];
    ov_sha256(bytes.data(), bytes.size(), digest);
    // Two digits for each of 32 bytes, plus the terminator that the conversion to std::string
    // relies on.
    char hex[65];
    ov_hex_encode(digest, sizeof digest, hex, sizeof hex);
    return hex;
}

}  // namespace package_test
