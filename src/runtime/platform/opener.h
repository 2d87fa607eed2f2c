// Starting the desktop's URL opener, shared by the default-browser launch of the
// socket layer and the URL opener of the system environment helpers.
//
// The child gets /dev/null as its standard streams, an empty signal mask (the
// host blocks signals in some threads, and a browser started with them blocked
// would ignore the user's Ctrl-C) and no descriptor of the parent beyond 0-2:
// listening sockets, database connections and lock files must not live on in a
// browser that outlives the host. A detached reaper thread collects the child so
// that no zombie remains.
#pragma once

#include <spawn.h>
#include <sys/types.h>

inline constexpr const char *ov_opener_path = "/usr/bin/xdg-open";

// True when url begins with "http://" or "https://" (exact case) and holds no
// byte below 32 and no 127. Bytes above 127 are allowed.
bool ov_opener_url_acceptable(const char *url);

// Where a start failed, for the messages of the callers.
enum ov_opener_stage {
    OV_OPENER_STAGE_FILE_ACTIONS,  // posix_spawn_file_actions_init
    OV_OPENER_STAGE_REDIRECT,      // one of the /dev/null redirections or the closefrom
    OV_OPENER_STAGE_ATTRIBUTES,    // the spawn attributes
    OV_OPENER_STAGE_SPAWN,         // the spawn itself
};

// Starts the opener on url (which the caller has checked). 0 on success, else
// the error number with the failed stage in *stage.
int ov_opener_start(const char *url, ov_opener_stage *stage);

// Test seam: replaces posix_spawn for the opener's start, so that tests can see
// the arguments and run a harmless program instead of a real browser. NULL
// restores posix_spawn.
typedef int (*ov_opener_spawn_function)(pid_t *pid, const char *path,
                                        const posix_spawn_file_actions_t *actions,
                                        const posix_spawnattr_t *attributes, char *const argv[],
                                        char *const envp[]);
void ov_opener_set_spawn_for_testing(ov_opener_spawn_function spawn);
