#include "runtime/support/fake_opener.h"

#include "runtime/platform/opener.h"
#include "runtime/platform/platform.h"
#include "runtime/support/scratch_dir.h"

#include <cerrno>
#include <mutex>
#include <string>

namespace {

std::mutex state_lock;
std::vector<fake_opener_call> recorded;
int failure = 0;
std::string report;
int watched_descriptor = -1;

int fake_spawn(pid_t *pid, const char *path, const posix_spawn_file_actions_t *actions,
               const posix_spawnattr_t *attributes, char *const argv[], char *const envp[]) {
    std::string script;
    {
        std::lock_guard<std::mutex> hold(state_lock);
        recorded.push_back({path, argv[1] != nullptr ? argv[1] : "<none>"});
        if (failure != 0) {
            // The error is the return value, as with posix_spawn itself; errno is not set.
            return failure;
        }
        std::string fd = std::to_string(watched_descriptor);
        // The report is written to a ".part" file and then renamed, so that wait_for_report cannot
        // read a half-written one.
        script =
            "{ readlink /proc/$$/fd/0; "
            "if [ -e /proc/$$/fd/" +
            fd +
            " ]; then echo watched=open; "
            "else echo watched=closed; fi; "
            // The shell reads its own mask with built-ins: while it waits for an external
            // command it blocks every signal for a moment, which a grep could catch.
            "while IFS= read -r line; do case \"$line\" in SigBlk:*) "
            "printf '%s\\n' \"$line\";; esac; done < /proc/$$/status; } > '" +
            report +
            ".part' && "
            "mv '" +
            report + ".part' '" + report + "'";
    }
    char *probe_argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"), script.data(),
                          nullptr};
    // Only the program and its arguments are replaced; file actions, attributes and environment
    // pass through, so the probe sees what the real opener would.
    return posix_spawn(pid, "/bin/sh", actions, attributes, probe_argv, envp);
}

}  // namespace

fake_opener::fake_opener() {
    std::lock_guard<std::mutex> hold(state_lock);
    recorded.clear();
    failure = ENOENT;
    ov_opener_set_spawn_for_testing(fake_spawn);
}

fake_opener::~fake_opener() {
    ov_opener_set_spawn_for_testing(nullptr);
}

void fake_opener::fail_with(int error) {
    std::lock_guard<std::mutex> hold(state_lock);
    failure = error;
}

void fake_opener::probe(const std::string &report_path, int watched) {
    std::lock_guard<std::mutex> hold(state_lock);
    failure = 0;
    report = report_path;
    watched_descriptor = watched;
}

std::vector<fake_opener_call> fake_opener::calls() const {
    std::lock_guard<std::mutex> hold(state_lock);
    return recorded;
}

std::string wait_for_report(const std::string &path) {
    // 500 rounds of 10 ms give about five seconds.
    for (int i = 0; i < 500; ++i) {
        if (ov_platform_file_exists(path.c_str())) {
            return read_whole_file(path);
        }
        ov_platform_sleep_ms(10);
    }
    return "";
}
