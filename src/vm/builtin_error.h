// The code-and-message pair through which several library modules report a failed built-in
// (first-run, both cryptography generations, the WebSocket server, TOTP).
//
// Both texts are static: the module points them at string literals and the caller never frees
// them. The caller clears both before the call; a text the module leaves unset means "use the
// caller's default".
#pragma once

struct zarno_builtin_error {
    const char *code;     // static; NULL: the caller's default code
    const char *message;  // static; NULL: the caller's default message
};
