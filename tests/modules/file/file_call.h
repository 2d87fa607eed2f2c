// Calls of the file module's built-ins from tests, and a scratch folder that removes itself.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "modules/file/file.h"
#include "runtime/value.h"

namespace file_call {

struct outcome {
    bool ok = false;
    std::string code;
    uint32_t status = 0;
    std::string message;
    ov_value value = ov_value_null();  // owned by the caller
};

// Calls `name`; the arguments are released, the result is kept in the outcome.
inline outcome call(ov_execution_context *context, const char *name,
                    std::vector<ov_value> arguments) {
    outcome result;
    zarno_file_error error;
    zarno_file_error_init(&error);
    result.ok = zarno_file_builtin_invoke(context, name, arguments.data(), arguments.size(),
                                          &result.value, &error);
    if (!result.ok) {
        EXPECT_EQ(result.value.kind, OV_VALUE_NULL) << name;
        result.code = error.code;
        result.status = error.status;
        result.message = error.message != nullptr ? error.message : "";
    }
    zarno_file_error_free(&error);
    for (ov_value &argument : arguments) {
        ov_value_release(&argument);
    }
    return result;
}

// The text of a STRING result, "<NULL>" for NULL, or "error <code>"; the result is released.
inline std::string text(outcome result) {
    std::string shown;
    if (!result.ok) {
        shown = "error " + result.code;
    } else if (result.value.kind == OV_VALUE_NULL) {
        shown = "<NULL>";
    } else if (result.value.kind == OV_VALUE_STRING) {
        shown.assign(ov_value_string_data(&result.value), ov_value_string_length(&result.value));
    } else if (result.value.kind == OV_VALUE_INTEGER) {
        shown = std::to_string(result.value.as.integer);
    } else {
        shown = "<kind " + std::to_string(result.value.kind) + ">";
    }
    ov_value_release(&result.value);
    return shown;
}

class scratch {
public:
    scratch() {
        char pattern[] = "/tmp/zarno-file-XXXXXX";
        const char *made = mkdtemp(pattern);
        EXPECT_NE(made, nullptr);
        dir_ = made != nullptr ? made : "/tmp";
    }
    ~scratch() {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    scratch(const scratch &) = delete;
    scratch &operator=(const scratch &) = delete;

    // A file of these bytes; its path.
    std::string file(const std::string &name, const std::string &bytes) const {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    static std::string contents(const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    std::string dir_;
};

inline ov_value str(const std::string &bytes) {
    return ov_value_string_n(bytes.data(), bytes.size());
}

}  // namespace file_call
