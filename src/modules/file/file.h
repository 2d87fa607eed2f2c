// The file module's entry points for the interpreter: OPEN, READ, READLINE, WRITE, APPEND and
// CLOSEFILE, the value test of FILE values, and the two entry points the find engine streams a
// FILE through (its position and one line with its byte positions).
//
// A FILE is a buffered stream that deals in UTF-8 text without NUL bytes only: every byte that
// crosses the module is checked, and data that is not such text is refused, never converted.
#pragma once

#include <cstdint>

#include "runtime/runtime.h"
#include "runtime/value.h"
#include "vm/module_api.h"

// Caller-owned; initialise before and free after every call.
struct zarno_file_error {
    uint32_t size;  // set by zarno_file_error_init
    uint32_t status;
    int32_t system_error;  // errno of the failing system call, 0 when none
    char code[16];         // at most 15 characters; empty: the caller's default
    char *message;         // heap, owned by the record
};

enum zarno_file_status : uint32_t {
    ZARNO_FILE_OK = 0,
    ZARNO_FILE_INVALID_ARGUMENT = 1,
    ZARNO_FILE_INVALID_MODE = 2,
    ZARNO_FILE_OPEN_ERROR = 3,
    ZARNO_FILE_NOT_OPEN = 4,
    ZARNO_FILE_PERMISSION_ERROR = 5,
    ZARNO_FILE_READ_ERROR = 6,
    ZARNO_FILE_WRITE_ERROR = 7,
    ZARNO_FILE_ENCODING_ERROR = 8,
    ZARNO_FILE_LIMIT_EXCEEDED = 9,
    ZARNO_FILE_RUNTIME_ERROR = 10,
    ZARNO_FILE_OUT_OF_MEMORY = 11,
};

// The per-call bound of READ, WRITE, APPEND and one READLINE line, and of the rest of a file
// that a READ without count returns.
inline constexpr uint64_t ZARNO_FILE_TEXT_LIMIT = 67108864;

zarno_file_error *zarno_file_error_init(zarno_file_error *error);  // NULL ignored
void zarno_file_error_free(zarno_file_error *error);               // NULL ignored
// "OK", "INVALID_ARGUMENT", ...; "UNKNOWN" for a number the module does not define.
const char *zarno_file_status_name(uint32_t status);

uint32_t zarno_file_io_abi_version(void);  // 0x10002
bool zarno_file_io_abi_is_compatible(uint32_t version);

bool zarno_file_value_is(const ov_value *value);
bool zarno_file_is_builtin(const char *name);
[[nodiscard]] bool zarno_file_builtin_invoke(ov_execution_context *context, const char *name,
                                             const ov_value *arguments, uint64_t count,
                                             ov_value *out, zarno_file_error *error);

// The stream's current byte offset (OUT position, 0 on failure).
[[nodiscard]] bool zarno_file_position(ov_execution_context *context, const ov_value *file,
                                       uint64_t *position, zarno_file_error *error);
// One READLINE with its positions: OUT line (a STRING, or NULL at end of file, one reference),
// OUT at_end, OUT start and end of the line's text, OUT next (after its terminator).
[[nodiscard]] bool zarno_file_readline_ex(ov_execution_context *context, const ov_value *file,
                                          ov_value *line, bool *at_end, uint64_t *start,
                                          uint64_t *end, uint64_t *next, zarno_file_error *error);

// The module as the interpreter sees it (file_module.cpp), and the entries of its built-ins
// (file.cpp, from builtins.def).
extern const ov_vm_module zarno_file_module;
extern const ov_vm_builtin_entry zarno_file_builtins[];
