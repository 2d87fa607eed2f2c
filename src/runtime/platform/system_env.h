// Per-user environment helpers of the host: start-up environment defaults, a
// shutdown flag driven by SIGINT and SIGTERM, per-user folders, secure random
// bytes, a URL opener and a socket option. The zarno_macos_ names are kept for
// the callers; on this host they follow the Linux conventions (XDG base
// directories, xdg-open, MSG_NOSIGNAL).
//
// These overlap the platform layer and the socket layer on purpose: they keep
// their own messages, and later code calls them by these names.
#pragma once

#include <cstddef>

// Sets SSL_CERT_FILE to "/etc/ssl/cert.pem" when it is unset and that path is a
// regular file. Never overwrites a variable, reports nothing. XDG_DATA_HOME is
// left alone: on Linux it already defaults to ~/.local/share.
void zarno_macos_prepare_runtime_environment(void);

// Installs the shutdown handler for SIGINT and SIGTERM (empty mask, no flags,
// so an interrupted system call returns EINTR instead of restarting).
void zarno_macos_install_shutdown_handlers(void);
// True once SIGINT or SIGTERM arrived after the handlers were installed, until
// reset.
bool zarno_macos_shutdown_requested(void);
void zarno_macos_reset_shutdown_request(void);

// Secure random bytes from the kernel; length 0 is true, a NULL buffer with a
// non-zero length false.
[[nodiscard]] bool zarno_macos_secure_random(void *buffer, size_t length);

// The application-data folder: $XDG_DATA_HOME/Zarno, else $HOME/.local/share/Zarno.
// False when neither base can be had, the buffer is missing or empty, or the
// text does not fit.
[[nodiscard]] bool zarno_macos_user_application_support(char *buffer, size_t size);
// The preferences folder: $XDG_CONFIG_HOME/Zarno, else $HOME/.config/Zarno, under
// the same rules.
[[nodiscard]] bool zarno_macos_user_preferences_directory(char *buffer, size_t size);

// Opens an http:// or https:// URL with /usr/bin/xdg-open (see runtime/opener.h
// for what the child inherits). True once the opener has started; false with
// "URL must use http:// or https:// and contain no control characters" or the
// system's text of the failure in message[size].
[[nodiscard]] bool zarno_macos_launch_url(const char *url, char *message, size_t size);

// Sends of this code base pass MSG_NOSIGNAL, so nothing is left to set on the
// socket: true for any descriptor that is not negative.
[[nodiscard]] bool zarno_macos_set_socket_no_sigpipe(int socket);
