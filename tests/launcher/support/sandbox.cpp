/*
 * Builds a temporary home with its own account files and key, makes application bundles in it with
 * the packaging tool, and runs them while capturing exit status, signal and output. The
 * constructor must finish first, because packaging needs the key and running needs the account
 * files it writes. Child processes go through one blocking helper, so a call returns after its
 * direct child has ended. When the tests run as root, files are handed over to the sandbox's user
 * id and launches switch to it; otherwise both steps fall away. Bundle records are computed in
 * this process and come back as JSON text that can be fed into a later package as a predecessor.
 */
#include "sandbox.h"

#include "files.h"
#include "inventory.h"
#include "json.h"
#include "records.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace launcher_test {

namespace {

// If the library is absent, the dynamic loader prints an error and carries on. That text would
// land in the captured stderr, and account lookups would reach the system's real users.
constexpr const char *kNssWrapper = "/usr/lib/x86_64-linux-gnu/libnss_wrapper.so";

// Either status is -1 and signal holds the signal number, or status is the exit code and signal is
// 0.
struct Spawned {
    int status;
    int signal;
};

// An empty environment means inheriting the test's own, and an empty output path discards that
// stream. Standard input is /dev/null, so a child that tries to read gets end of file instead of
// hanging the test.
Spawned Spawn(const std::vector<std::string> &command, const std::vector<std::string> &environment,
              const std::string &out, const std::string &err) {
    // These pointers borrow from the caller's strings, which outlive the spawn call. Both arrays
    // need the closing null pointer.
    std::vector<char *> argv;
    for (const std::string &a : command) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (const std::string &e : environment) envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.empty() ? "/dev/null" : out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.empty() ? "/dev/null" : err.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t child;
    // posix_spawnp returns the error number directly and does not report through errno. The
    // program is looked up in the test's own PATH, even when another environment is passed.
    int error = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(),
                             environment.empty() ? environ : envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) throw std::runtime_error("cannot start " + command[0]);
    int status;
    // A signal arriving in the test process can interrupt the wait; without the retry, status
    // would be read before the child had filled it in.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status)) return {-1, WTERMSIG(status)};
    return {WEXITSTATUS(status), 0};
}

}  // namespace

std::string CaseName(const std::string &text) {
    std::string name = text;
    for (char &c : name)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

std::string BuildPath(const std::string &name) { return std::string(ZARNO_BUILD_DIR) + "/" + name; }
std::string DataPath(const std::string &name) { return std::string(ZARNO_TEST_DATA) + "/launcher/" + name; }

// A file that cannot be opened reads as an empty string, so callers cannot tell it from an empty
// file.
std::string ReadText(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// The temporary stream is flushed and closed at the end of its statement, before chmod. chmod is
// needed because the umask shapes a new file's mode and an existing file keeps its old one.
void WriteText(const std::string &path, const std::string &text, int mode) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    chmod(path.c_str(), static_cast<mode_t>(mode));
}

// lstat does not follow links, so a dangling symlink still counts as existing.
bool Exists(const std::string &path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

int Command(const std::vector<std::string> &command) { return Spawn(command, {}, "", "").status; }

Sandbox::Sandbox(const std::string &home_name) {
    char pattern[] = "/tmp/quorvelan-test-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
    root = pattern;
    // mkdtemp gives mode 0700, which would keep the switched user from reaching its home or the
    // packages below.
    chmod(root.c_str(), 0755);
    // As root, process id 123456 gives user id 223456, for example; the range is 200000 to 299999.
    uid = geteuid() == 0 ? static_cast<uid_t>(200000 + getpid() % 100000) : geteuid();
    home = root + "/" + home_name;
    apps = home + "/Applications";
    managed = apps + "/.quorvelan-managed";
    mkdir(home.c_str(), 0755);
    mkdir((home + "/Desktop").c_str(), 0755);
    mkdir((root + "/packages").c_str(), 0755);
    // Chown is recursive, so it comes after Desktop has been made and hands that over too.
    Chown(home);
    Chown(root + "/packages");
    // Root's entry also names the sandbox home, so a run with as_root looks up the same home as an
    // ordinary one.
    WriteText(root + "/passwd", "root:x:0:0:root:" + home + ":/bin/sh\nquorvelan:x:" + std::to_string(uid) + ":" +
                                    std::to_string(uid) + ":Q:" + home + ":/bin/sh\n");
    WriteText(root + "/group", "root:x:0:\nquorvelan:x:" + std::to_string(uid) + ":\n");
    NewKey("publisher.pem");
}

Sandbox::~Sandbox() {
    // Setting QUORVELAN_TEST_KEEP to anything, even an empty value, keeps the folder for
    // inspection.
    if (!getenv("QUORVELAN_TEST_KEEP")) Command({"rm", "-rf", root});
}

void Sandbox::Chown(const std::string &path) {
    if (geteuid() == 0) Command({"chown", "-R", std::to_string(uid) + ":" + std::to_string(uid), path});
}

std::string Sandbox::NewKey(const std::string &name) {
    std::string path = root + "/" + name;
    Command({"openssl", "genpkey", "-algorithm", "ed25519", "-out", path});
    // The key stays with the test's own user, which also runs the packaging tool; it is not handed
    // to the sandbox user.
    chmod(path.c_str(), 0600);
    return path;
}

std::string Sandbox::Pack(const std::string &name, const PackOptions &options) {
    std::string folder = root + "/packages/" + name;
    mkdir(folder.c_str(), 0755);
    // Releases of one application share its client bundle: the launcher refuses a release
    // whose manifest names another client as unrelated.
    std::string client = options.client;
    if (client.empty()) {
        client = root + "/client.zapp";
        if (!Exists(client)) WriteText(client, "client bundle\n");
    }
    std::vector<std::string> command = {BuildPath("quorvelan-pack"), "--launcher", BuildPath("Quorvelan"),
                                        "--client", client, "--vm",
                                        options.vm.empty() ? DataPath("vm.sh") : options.vm,
                                        "--build-version", options.build, "--packaging-version", options.packaging,
                                        "--key", options.key.empty() ? root + "/publisher.pem" : options.key,
                                        "--out", folder + "/Quorvelan.app"};
    // The records become predecessor0.json, predecessor1.json and so on, with the flag repeated
    // for each one in the given order.
    for (size_t i = 0; i < options.predecessors.size(); ++i) {
        std::string path = folder + "/predecessor" + std::to_string(i) + ".json";
        WriteText(path, options.predecessors[i]);
        command.insert(command.end(), {"--predecessor", path});
    }
    if (!options.signing_team.empty()) command.insert(command.end(), {"--signing-team", options.signing_team});
    if (!options.payload.empty()) {
        WriteText(folder + "/payload.json", options.payload);
        command.insert(command.end(), {"--payload", folder + "/payload.json"});
    }
    Spawned made = Spawn(command, {}, "", root + "/pack.err");
    if (made.status != 0) throw std::runtime_error("quorvelan-pack failed: " + ReadText(root + "/pack.err"));
    // The tool ran as the test's own user, so under root its output belongs to root until this
    // call.
    Chown(folder);
    return folder + "/Quorvelan.app";
}

// What `quorvelan-pack --record` prints, made by the same calls in this process: the crash tables
// ask for it twice at every step, and a process each time cost more than the step's own runs.
std::string Sandbox::Record(const std::string &app) {
    quorvelan::Failure failure;
    std::optional<std::string> manifest =
        quorvelan::ReadBytes(app + "/" + quorvelan::kManifestPath, quorvelan::kMaxRecordBytes, failure);
    quorvelan::JsonValue parsed;
    // An unreadable bundle, or a manifest that is not JSON or lacks client_sha256, gives an empty
    // string. The crash tests rely on this to compare states in which nothing is installed yet.
    if (!manifest || !quorvelan::JsonParse(*manifest, parsed) || !parsed.FindString("client_sha256"))
        return std::string();
    std::optional<quorvelan::JsonValue> record =
        quorvelan::BundleRecordFor(app, *parsed.FindString("client_sha256"), failure);
    return record ? quorvelan::JsonWrite(*record) : std::string();
}

RunResult Sandbox::Run(const std::string &app, const std::vector<std::string> &args,
                       const std::map<std::string, std::string> &env, bool as_root) {
    std::map<std::string, std::string> variables = {
        {"PATH", "/usr/local/bin:/usr/bin:/bin"},
        {"LD_PRELOAD", kNssWrapper},
        {"NSS_WRAPPER_PASSWD", root + "/passwd"},
        {"NSS_WRAPPER_GROUP", root + "/group"},
        {"ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=1"},
        {"HOME", "/nonexistent-home-is-not-read"},
    };
    // Caller values win over the defaults above, and further names such as the crash seams are
    // simply added.
    for (const auto &[name, value] : env) variables[name] = value;
    std::vector<std::string> command;
    if (geteuid() == 0 && !as_root)
        command = {"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid), "--clear-groups"};
    // env -i comes after setpriv, so the preload and the other variables reach only the launcher,
    // and nothing from the test's environment leaks into it.
    command.push_back("env");
    command.push_back("-i");
    for (const auto &[name, value] : variables) command.push_back(name + "=" + value);
    command.push_back(app + "/Contents/MacOS/Quorvelan");
    command.insert(command.end(), args.begin(), args.end());
    // The counter is shared by all sandboxes of the process, so runs get separate files: run1.out,
    // run2.out and so on. They are opened before setpriv switches users, so the sandbox user needs
    // no write access to root.
    static std::atomic<int> runs{0};
    std::string output = root + "/run" + std::to_string(++runs);
    RunResult result;
    Spawned done = Spawn(command, {}, output + ".out", output + ".err");
    result.status = done.status;
    result.signal = done.signal;
    result.out = ReadText(output + ".out");
    result.err = ReadText(output + ".err");
    unlink((output + ".out").c_str());
    unlink((output + ".err").c_str());
    return result;
}

// Unlike Run, this keeps the test's environment, so no account wrapper is added, and the command's
// output is discarded.
int Sandbox::AsUser(const std::vector<std::string> &command) {
    std::vector<std::string> full;
    if (geteuid() == 0)
        full = {"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid), "--clear-groups"};
    full.insert(full.end(), command.begin(), command.end());
    return Spawn(full, {}, "", "").status;
}

}  // namespace launcher_test
