// Bytecode error records, status names, loader limits and load options.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "runtime/platform/platform.h"
#include "runtime/text_format.h"
#include "vm/bytecode.h"
#include "vm/bytecode_format.h"

namespace {

// Fills, prints and releases bytecode error records, and sets the defaults for loader limits and
// load options. A record's size word steers the error functions: zero means not initialised yet, a
// value below sizeof means a smaller layout, and only a full-sized record has its message read or
// freed. bytecode_error_set packs its arguments and passes them to ov_bytecode_error_setv, and the
// stored message stays with the record until the next set or ov_bytecode_error_free. A record must
// therefore be initialised or zero-filled before its first use.
const char *const kStatusNames[] = {
    "ok",
    "invalid argument",
    "out of memory",
    "I/O error",
    "bad magic",
    "unsupported version",
    "truncated bytecode",
    "corrupt bytecode",
    "loader limit exceeded",
    "checksum mismatch",
    "verification failed",
};

}  // namespace

ov_bytecode_error *ov_bytecode_error_init(ov_bytecode_error *error) {
    if (error != nullptr) {
        memset(error, 0, sizeof *error);
        error->size = sizeof *error;
    }
    return error;
}

void ov_bytecode_error_free(ov_bytecode_error *error) {
    if (error == nullptr) {
        return;
    }
    // Only a full-sized record is known to have a message pointer where this code expects it.
    // Clearing afterwards leaves message null and size 0, so a second call frees nothing and a
    // later set initialises the record again.
    if (error->size >= sizeof *error) {
        free(error->message);
    } else if (error->size != 0) {
        // An older, smaller record: clear only what it has.
        memset(error, 0, error->size);
        return;
    }
    memset(error, 0, sizeof *error);
}

const char *ov_bytecode_status_name(uint32_t status) {
    // The status is the index into the table, so the order of the names is fixed: 0 gives "ok", 10
    // gives "verification failed", and 11 or more falls through to the unknown text.
    if (status < sizeof kStatusNames / sizeof kStatusNames[0]) {
        return kStatusNames[status];
    }
    return "unknown bytecode status";
}

void ov_bytecode_error_print(const ov_bytecode_error *error, FILE *stream) {
    if (error == nullptr || error->size < sizeof *error || error->status == 0) {
        return;
    }
    if (stream == nullptr) {
        stream = stderr;
    }
    fprintf(stream, "bytecode:%llu: error %s: %s\n", static_cast<unsigned long long>(error->offset),
            error->code[0] != '\0' ? error->code : "OVB5000",
            error->message != nullptr ? error->message : ov_bytecode_status_name(error->status));
}

void ov_bytecode_error_setv(ov_bytecode_error *error, uint32_t status, uint64_t offset,
                            const char *code, const char *format, va_list args) {
    if (error == nullptr) {
        return;
    }
    if (error->size == 0) {
        ov_bytecode_error_init(error);
    } else if (error->size < sizeof *error) {
        // An older, smaller record: writing our fields would run past it.
        return;
    }
    // The old message is released before the new one is formatted, so args must not point into it.
    free(error->message);
    ov_bytecode_error_init(error);
    error->status = status;
    error->offset = offset;
    if (code != nullptr) {
        // The record was just zeroed and the last byte is never copied over, so a code that is too
        // long is cut but still ends in a zero byte.
        strncpy(error->code, code, sizeof error->code - 1);
    }
    error->message =
        ov_text_vformat("bytecode error", format, args);
}

void bytecode_error_set(ov_bytecode_error *error, uint32_t status, uint64_t offset,
                        const char *code, const char *format, ...) {
    va_list args;
    va_start(args, format);
    ov_bytecode_error_setv(error, status, offset, code, format, args);
    va_end(args);
}

ov_bytecode_limits *ov_bytecode_limits_init(ov_bytecode_limits *limits) {
    if (limits == nullptr) {
        return nullptr;
    }
    // Clearing first means a limit added to the struct but not set below starts as 0.
    memset(limits, 0, sizeof *limits);
    limits->size = sizeof *limits;
    limits->max_image_bytes = 0x20000000u;
    limits->max_string_bytes = 0x1000000u;
    limits->max_globals = 100000;
    limits->max_classes = 100000;
    limits->max_functions = 100000;
    limits->max_slots_per_function = 100000;
    limits->max_blocks_per_function = 100000;
    limits->max_instructions_per_block = 1000000;
    limits->max_operands_per_instruction = 1000000;
    limits->max_imports = 100000;
    limits->max_exports = 100000;
    limits->max_blob_bytes = 0x1000000u;
    limits->max_total_records = 10000000;
    return limits;
}

ov_bytecode_load_options *ov_bytecode_load_options_init(ov_bytecode_load_options *options) {
    if (options == nullptr) {
        return nullptr;
    }
    memset(options, 0, sizeof *options);
    options->size = sizeof *options;
    // Must follow the memset, which would otherwise wipe the nested limits and their size word.
    ov_bytecode_limits_init(&options->limits);
    options->check_crc = 1;
    options->verify = 1;
    return options;
}
