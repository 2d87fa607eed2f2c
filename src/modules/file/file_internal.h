// Private to the file module: the payload of a FILE value and the helpers its files share.
//
// Invariant: `last` names the stream's last direction. C streams need a flush or a seek between
// a write and a following read, and a seek between a read and a following write; every
// operation consults `last` and makes that transition first, so one stream serves both.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "modules/file/file.h"

enum zfile_direction : uint8_t {
    ZFILE_NONE = 0,
    ZFILE_READ = 1,
    ZFILE_WRITE = 2,
};

struct zfile_handle {
    FILE *stream;  // NULL once closed
    char *path;    // as the caller passed it; named in every message
    char mode[4];  // the caller's mode text ("rw" stays "rw")
    bool readable;
    bool writable;
    bool append;
    // A regular file has an end and a size; any other stream (a device, a pipe, a terminal) may
    // have neither, so reading to its end or to the end of a line is bounded by the text limit.
    bool regular;
    // On such a stream, an over-long line whose end READLINE has not reached yet: the next
    // READLINE drops the rest of it before it reads a line, so that no part of it is taken for
    // one, and fails again only when that rest is itself beyond its bound.
    bool line_unfinished;
    uint8_t last;               // zfile_direction
    uint64_t owner_execution;   // zarno_task_current_execution_id() at OPEN
    // The stream's offset as READ and READLINE moved it, so that streaming lines with their
    // positions asks the system for the offset once instead of twice per line; writes and
    // failed reads forget it.
    uint64_t offset;
    bool offset_known;
    // READLINE's line buffer, kept between calls so that reading a file line by line does not
    // allocate per line; dropped when a long line left it large.
    char *line;
    uint64_t line_capacity;
};

// Records a failure: status, errno, code (NULL: "ZFI6000") and the formatted message.
void zarno_file_error_set(zarno_file_error *error, uint32_t status, int system_error,
                          const char *code, const char *format, ...)
    __attribute__((format(printf, 5, 6)));

// The FILE check every operation but OPEN and CLOSEFILE runs first: a FILE value, open,
// reachable from this thread and runtime, and opened by the running task execution.
zfile_handle *zarno_file_payload(const ov_value *value, zarno_file_error *error);

// A usable record: one whose size word covers the record.
inline bool zarno_file_record_ok(const zarno_file_error *error) {
    return error != nullptr && error->size >= sizeof(zarno_file_error);
}

// READLINE over a checked handle.
[[nodiscard]] bool zarno_file_readline(zfile_handle *handle, ov_value *out, zarno_file_error *error);

// What one READLINE drops of an over-long line on a stream that is not a regular file (16 times
// the text limit); tests lower it, so that a line longer than one drop stays cheap to send.
// 0 restores it.
void zarno_file_set_drain_bound(uint64_t bytes);
