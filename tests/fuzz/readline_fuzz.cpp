// Bytes as a file read through READLINE, READ and the extended READLINE of the find engine.
// Whatever comes back must be the file's own bytes at the positions reported: a line is the
// bytes from its start to its end, the next line starts where the previous one said, and a
// refused line is consumed whole. Every failure must be a recorded one.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "fuzz_context.h"
#include "modules/file/file.h"
#include "runtime/runtime.h"
#include "runtime/value.h"
#include "runtime/utf8.h"

namespace {

// Writes the input bytes to a temporary file and reads them back through two independent passes,
// each with its own handle. One pass goes line by line and checks the reported offsets, the other
// reads fixed-size pieces or the whole rest. Both keep their own count of bytes consumed and
// compare what they get with the in-memory copy at that offset, so a handle whose position drifts
// ends in an abort. Each pass must open the file before reading and close it afterwards, which
// also releases the handle value.
ov_value open_file(const std::string &path) {
    ov_value arguments[2] = {ov_value_string(path.c_str()), ov_value_string("r")};
    zarno_file_error error;
    zarno_file_error_init(&error);
    ov_value file = ov_value_null();
    if (!zarno_file_builtin_invoke(fuzz_entered_context(), "OPEN", arguments, 2, &file, &error)) {
        abort();
    }
    zarno_file_error_free(&error);
    ov_value_release(&arguments[0]);
    ov_value_release(&arguments[1]);
    return file;
}

// The handle is passed as a one-element argument array, so it must stay alive through the call and
// is released only afterwards; the caller must not use it again.
void close_file(ov_value *file) {
    zarno_file_error error;
    zarno_file_error_init(&error);
    ov_value out = ov_value_null();
    if (!zarno_file_builtin_invoke(fuzz_entered_context(), "CLOSEFILE", file, 1, &out, &error)) {
        abort();
    }
    zarno_file_error_free(&error);
    ov_value_release(file);
}

// For "ab\ncd" the first line must give start 0, end 2 and a next of at least 2; that next becomes
// the start demanded of the second line.
void lines(const std::string &path, const std::string &bytes) {
    ov_value file = open_file(path);
    uint64_t expected_start = 0;
    for (;;) {
        ov_value line = ov_value_null();
        bool at_end = false;
        uint64_t start = 0, end = 0, next = 0;
        zarno_file_error error;
        zarno_file_error_init(&error);
        const bool ok = zarno_file_readline_ex(fuzz_entered_context(), &file, &line, &at_end, &start,
                                               &end, &next, &error);
        if (!ok) {
            if (line.kind != OV_VALUE_NULL || error.status == 0 || error.message == nullptr) {
                abort();
            }
            zarno_file_error_free(&error);
            // A refused line is consumed up to and including its LF.
            const size_t lf = bytes.find('\n', expected_start);
            // With no LF left, the refused line runs to the end of the file.
            expected_start = lf == std::string::npos ? bytes.size() : lf + 1;
            uint64_t position = 0;
            // The error was just freed, so it is set up again before the position call reuses it.
            zarno_file_error_init(&error);
            if (!zarno_file_position(fuzz_entered_context(), &file, &position, &error) ||
                position != expected_start) {
                abort();
            }
            zarno_file_error_free(&error);
            continue;
        }
        zarno_file_error_free(&error);
        if (at_end) {
            if (start != bytes.size() || end != start || next != start) {
                abort();
            }
            break;
        }
        const uint64_t length = ov_value_string_length(&line);
        // Order matters: the offset tests come before memcmp, so the compared range already lies
        // inside bytes. next may equal end, as for a last line without a terminator.
        if (start != expected_start || end != start + length || next < end ||
            next > bytes.size() || memcmp(ov_value_string_data(&line), bytes.data() + start, length) != 0 ||
            !ov_utf8_valid(ov_value_string_data(&line), length)) {
            abort();
        }
        ov_value_release(&line);
        expected_start = next;
    }
    close_file(&file);
}

// An even size reads size % 16 bytes a time, an odd one passes no count and expects the whole
// rest: 6 over 20 bytes takes 6, 6, 6 and 2.
void chunks(const std::string &path, const std::string &bytes, uint8_t size) {
    ov_value file = open_file(path);
    uint64_t consumed = 0;
    while (consumed < bytes.size()) {
        // The first element is the same handle as file, so the array is not released here;
        // close_file does that.
        ov_value arguments[2] = {file, ov_value_integer(size % 16)};
        zarno_file_error error;
        zarno_file_error_init(&error);
        ov_value text = ov_value_null();
        const bool ok = zarno_file_builtin_invoke(fuzz_entered_context(), "READ", arguments,
                                                  size % 2 == 0 ? 2 : 1, &text, &error);
        const uint64_t wanted = size % 2 == 0 ? size % 16 : bytes.size() - consumed;
        const uint64_t took = wanted < bytes.size() - consumed ? wanted : bytes.size() - consumed;
        if (ok && (ov_value_string_length(&text) != took ||
                   memcmp(ov_value_string_data(&text), bytes.data() + consumed, took) != 0)) {
            abort();
        }
        if (!ok && (error.status == 0 || text.kind != OV_VALUE_NULL)) {
            abort();
        }
        zarno_file_error_free(&error);
        ov_value_release(&text);
        // Advances after a failed read too, so a failure must consume as many bytes as a success
        // would.
        consumed += took;
        // A size of 0 or 16 asks for zero bytes; without this exit consumed would never grow.
        if (took == 0) {
            break;
        }
    }
    close_file(&file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 1 << 16) {
        return 0;
    }
    const std::string bytes(reinterpret_cast<const char *>(data + 1), size - 1);
    // A writable array, because mkstemp fills in the X characters in place.
    char path[] = "/tmp/zarno-readline-fuzz-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        return 0;
    }
    const bool written = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    close(fd);
    if (written) {
        lines(path, bytes);
        chunks(path, bytes, data[0]);
    }
    unlink(path);
    return 0;
}
