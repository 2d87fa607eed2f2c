// Quorvelan: verifies the package it runs from, installs or upgrades it into the user's
// Applications folder (or rolls it back), keeps the desktop alias, and starts the client from
// the installed copy. One run handles one request; the install lock serialises launchers, and
// the running lock, held shared by every running client, keeps transactions away from them.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "client.h"
#include "decision.h"
#include "failure.h"
#include "own.h"
#include "package.h"
#include "records.h"
#include "report.h"
#include "seal.h"
#include "shortcut.h"
#include "state_files.h"
#include "transaction.h"

using namespace quorvelan;

namespace {

constexpr const char *kVersionText = "Quorvelan 0.5.0 | QTR-05C.1 | official Zarno ABI 1.12\n";
constexpr const char *kHelpText =
    "Quorvelan [--verify-package | --install-only | --repair-shortcuts | --rollback | --version]\n"
    "Open a new publisher package to install or upgrade; no network updater is used.\n";
constexpr const char *kWrongUser = "Run Quorvelan as your ordinary desktop account.";
constexpr const char *kExecutableSuffix = "/Contents/MacOS/Quorvelan";

enum class Option { None, VerifyPackage, InstallOnly, RepairShortcuts, Rollback };

// The running bundle: /proc/self/exe with links resolved, less "/Contents/MacOS/Quorvelan".
std::string FindOwnApp() {
    char resolved[PATH_MAX];
    if (!realpath("/proc/self/exe", resolved)) return std::string();
    std::string path = resolved;
    size_t suffix = std::strlen(kExecutableSuffix);
    // The path must be strictly longer than the suffix, so the bundle path left over is not empty:
    // /opt/Q.app/Contents/MacOS/Quorvelan gives /opt/Q.app.
    if (path.size() <= suffix || path.compare(path.size() - suffix, suffix, kExecutableSuffix) != 0)
        return std::string();
    return path.substr(0, path.size() - suffix);
}

bool HasAppExtension(const std::string &path) {
    size_t slash = path.find_last_of('/');
    // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, which keeps the whole
    // string.
    std::string name = path.substr(slash + 1);
    return name.size() > 4 && name.compare(name.size() - 4, 4, ".app") == 0;
}

// The home folder of the effective user's password entry, links resolved; "" when the user may
// not run the launcher.
std::string CheckedHome() {
    struct passwd *entry = getpwuid(geteuid());
    if (!entry || !entry->pw_dir || !*entry->pw_dir) return std::string();
    // Root is refused, and so is a process whose real and effective user or group differ, as under
    // setuid.
    if (geteuid() == 0 || getuid() != geteuid() || getgid() != getegid()) return std::string();
    char resolved[PATH_MAX];
    // A home that cannot be resolved is returned as the entry gives it, and main then puts it to
    // OwnedDirectory.
    if (!realpath(entry->pw_dir, resolved)) return entry->pw_dir;
    return resolved;
}

// operation goes into the JSON without escaping, so it has to be free of quotes, backslashes and
// control characters.
void PrintStatus(const std::string &operation, bool recovered, bool already_completed, bool shortcut_ok) {
    std::printf("{\"ok\":true,\"phase\":\"QTR-05C\",\"operation\":\"%s\",\"recovered\":%s,"
                "\"already_completed\":%s,\"shortcut_ok\":%s,\"application_data_changed\":false}\n",
                operation.c_str(), recovered ? "true" : "false", already_completed ? "true" : "false",
                shortcut_ok ? "true" : "false");
    std::fflush(stdout);
}

}  // namespace

// The order matters: the running package is checked first, then the folders and the install lock,
// then recovery, and only then the request itself. Exit codes are 0 for success, 1 for a reported
// failure and 2 for a bad option.
int main(int argc, char **argv) {
    Option option = Option::None;
    if (argc == 2) {
        std::string argument = argv[1];
        if (argument == "--version") {
            std::fputs(kVersionText, stdout);
            return 0;
        }
        if (argument == "--help") {
            std::fputs(kHelpText, stdout);
            return 0;
        }
        if (argument == "--verify-package") option = Option::VerifyPackage;
        else if (argument == "--install-only") option = Option::InstallOnly;
        else if (argument == "--repair-shortcuts") option = Option::RepairShortcuts;
        else if (argument == "--rollback") option = Option::Rollback;
    }
    // An unknown single argument leaves option at None and is refused like a surplus one; no
    // argument at all is a plain launch.
    if (argc > 2 || (argc == 2 && option == Option::None)) {
        std::fputs("Unsupported Quorvelan option.\n", stderr);
        return 2;
    }
    bool quiet = argc == 2;
    int install_lock = -1;
    Failure failure;
    // Captures by reference, so it releases whatever install_lock holds at the time of the call;
    // -1 means no lock is held.
    auto fail = [&](const Failure *reported) {
        Unlock(install_lock);
        ReportFailure(reported, quiet);
        return 1;
    };

    // Files and folders this process creates from here on get no group or other permissions from
    // their creation mode.
    umask(077);
    // Has to come before VerifyRunningPackage, which reads OwnApp and fills the OwnManifest used
    // below.
    OwnApp = FindOwnApp();
    if (OwnApp.empty() || !HasAppExtension(OwnApp)) return fail(nullptr);
    if (!VerifyRunningPackage(failure)) return fail(&failure);
    std::optional<JsonValue> own_record = BundleRecord(OwnApp, failure);
    if (!own_record) return fail(&failure);
    OwnRecord = std::move(*own_record);
    const JsonValue *manifest_build = OwnManifest.Find("build_version");
    const JsonValue *record_build = OwnRecord.Find("build_version");
    if (!manifest_build || !record_build || !JsonEqual(*manifest_build, *record_build)) return fail(nullptr);
    if (!VerifySignature(OwnApp, failure)) return fail(&failure);

    // Ends before the home folder is looked up or the install lock is taken.
    if (option == Option::VerifyPackage) {
        std::puts("{\"ok\":true,\"phase\":\"QTR-05C\",\"operation\":\"verify-package\"}");
        return 0;
    }

    std::string home = CheckedHome();
    if (home.empty()) {
        Fail(kWrongUser, failure);
        return fail(&failure);
    }
    std::string apps = home + "/Applications";
    std::string managed = apps + "/.quorvelan-managed";
    std::string installed = apps + "/Quorvelan.app";
    // Parents come before children, and || stops at the first failure.
    if (!OwnedDirectory(home, false, false, failure) || !OwnedDirectory(apps, true, false, failure) ||
        !OwnedDirectory(managed, true, true, failure))
        return fail(&failure);
    install_lock = Lock(apps + "/.quorvelan-install.lock", LockKind::ExclusiveWaiting, failure);
    if (install_lock < 0) return fail(&failure);

    std::string recovered_operation;
    // Runs under the install lock and before the request. A recovered operation stands in for the
    // request: the install, rollback or repair check below is skipped, and the status line names
    // what was recovered.
    if (!Recover(apps, managed, &recovered_operation, failure)) return fail(&failure);
    bool recovered = !recovered_operation.empty();
    bool already_completed = false;
    if (!recovered) {
        if (option == Option::RepairShortcuts) {
            // Repair installs nothing: the installed copy must already match this package's
            // record.
            if (!VerifyRecord(installed, OwnRecord, failure) || !VerifySignature(installed, failure))
                return fail(&failure);
        } else if (!InstallOrUpgrade(apps, managed, option == Option::Rollback, &already_completed, failure)) {
            return fail(&failure);
        }
    }
    // A false result does not fail the run; it only shows in the status line.
    bool shortcut_ok = Shortcut(apps, managed, option == Option::RepairShortcuts && !recovered);

    // A plain launch that had to recover stops here too, without starting the client.
    if (option != Option::None || recovered) {
        Unlock(install_lock);
        std::string operation = recovered_operation;
        if (!recovered)
            operation = option == Option::Rollback          ? "rollback"
                        : option == Option::RepairShortcuts ? "repair-shortcuts"
                                                            : "install";
        PrintStatus(operation, recovered, already_completed, shortcut_ok);
        return 0;
    }
    // Taken while the install lock is still held, so no other launcher can slip a transaction in
    // between the two.
    int running_lock = Lock(managed + "/running.lock", LockKind::SharedWaiting, failure);
    Unlock(install_lock);
    // Keeps fail from releasing the same lock a second time.
    install_lock = -1;
    if (running_lock < 0) return fail(&failure);
    int status = StartClient(installed, running_lock, failure);
    if (status != 0) return fail(&failure);
    return 0;
}
