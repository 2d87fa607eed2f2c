// A scratch world for running the real Quorvelan as an ordinary user: a folder tree with a home
// that the user owns, a password database answered by nss_wrapper, a publisher key, and the
// packaging tool to make packages into it.
//
// As root the launcher runs under setpriv with a fresh user id (derived from the process id, so
// that parallel tests do not share one); otherwise it runs as the current user.
#pragma once

#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace launcher_test {

struct RunResult {
    int status = -1;   // exit status, or -1 when ended by a signal
    int signal = 0;
    std::string out;
    std::string err;
};

struct PackOptions {
    std::string build = "1";
    std::string packaging = "p";
    std::string key;                        // default: the sandbox's key
    std::vector<std::string> predecessors;  // bundle records (JSON text)
    std::string vm;                         // default: tests/data/launcher/vm.sh
    std::string client;                     // default: one small file for every package
    std::string signing_team;
    std::string payload;                    // manifest text given as is
};

class Sandbox {
public:
    explicit Sandbox(const std::string &home_name = "home");
    ~Sandbox();
    Sandbox(const Sandbox &) = delete;
    Sandbox &operator=(const Sandbox &) = delete;

    std::string root;     // the scratch folder
    std::string home;     // the user's home
    std::string apps;     // home/Applications
    std::string managed;  // apps/.quorvelan-managed
    uid_t uid;

    // A package made into root/packages/<name>/Quorvelan.app, owned by the user.
    std::string Pack(const std::string &name, const PackOptions &options = {});
    // A new private key file.
    std::string NewKey(const std::string &name);
    // The bundle record of a package, as JSON text.
    std::string Record(const std::string &app);

    // Runs <app>/Contents/MacOS/Quorvelan with the arguments as the user (as root with as_root).
    RunResult Run(const std::string &app, const std::vector<std::string> &args = {},
                  const std::map<std::string, std::string> &env = {}, bool as_root = false);
    // Runs a command as the user; its exit status.
    int AsUser(const std::vector<std::string> &command);

    void Chown(const std::string &path);
};

std::string ReadText(const std::string &path);
void WriteText(const std::string &path, const std::string &text, int mode = 0644);
bool Exists(const std::string &path);
// Runs a command as the test's own user; its exit status.
int Command(const std::vector<std::string> &command);

// A row's name as a GoogleTest name: every byte that is no ASCII letter or digit becomes "_".
std::string CaseName(const std::string &text);

std::string BuildPath(const std::string &name);
std::string DataPath(const std::string &name);

}  // namespace launcher_test
