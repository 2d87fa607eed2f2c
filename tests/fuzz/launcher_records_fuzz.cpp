// The launcher's state files as another program may have left them in the managed folder. The
// running package is fixed: its own record has build 2, and its manifest admits one predecessor
// of build 1 unless the input begins with another "accepted_predecessors" array and a NUL. The
// rest of the input is a state file: it is stored, mode 0600, as the transaction record and
// recovered, then as the installation record and an install is decided, in an Applications
// folder that holds no application, so that neither may ever succeed or change anything.
//
// Beyond "no crash": a transaction record is recognised exactly when its schema, stage name,
// operation and records are those the launcher writes (its "to" and, except for an install,
// its "from" admitted records); an installation record with the right schema ends in the
// refusal for a missing application, any other in the refusal for an invalid record; and
// KnownRecord admits exactly the package's own record and its listed predecessors.
#include <ctype.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "../../launcher/decision.h"
#include "../../launcher/own.h"
#include "../../launcher/records.h"
#include "../../launcher/transaction.h"

namespace {

using quorvelan::JsonValue;

constexpr const char *kUnrecognized = "An interrupted installation has an unrecognized transaction record.";
constexpr const char *kNotObject = "Quorvelan metadata is not an object.";
constexpr const char *kInvalidInstallation = "The managed installation record is invalid.";
constexpr const char *kMissingApp = "The installed app differs from its managed record; it was not overwritten.";

JsonValue Record(char manifest, char launcher, const char *build) {
    const std::string manifest_sha(64, manifest);
    const std::string launcher_sha(64, launcher);
    JsonValue entry = JsonValue::Object();
    entry.members["bytes"] = JsonValue::Unsigned(4);
    entry.members["mode"] = JsonValue::Unsigned(0755);
    entry.members["sha256"] = JsonValue::String(launcher_sha);
    JsonValue files = JsonValue::Object();
    files.members["Contents/MacOS/Quorvelan"] = entry;
    entry.members["sha256"] = JsonValue::String(manifest_sha);
    files.members["Contents/Resources/payload.json"] = entry;
    JsonValue record = JsonValue::Object();
    record.members["id"] = JsonValue::String(quorvelan::RecordId(manifest_sha, launcher_sha));
    record.members["manifest_sha256"] = JsonValue::String(manifest_sha);
    record.members["launcher_sha256"] = JsonValue::String(launcher_sha);
    record.members["files"] = files;
    record.members["build_version"] = JsonValue::String(build);
    record.members["packaging_version"] = JsonValue::String("fuzz");
    return record;
}

struct Folders {
    std::string apps;
    std::string managed;
};

const Folders &Place() {
    static const Folders folders = [] {
        char root[] = "/tmp/zarno-launcher-records-fuzz-XXXXXX";
        if (mkdtemp(root) == nullptr) abort();
        Folders made{root, std::string(root) + "/.quorvelan-managed"};
        if (mkdir(made.managed.c_str(), 0700) != 0) abort();
        return made;
    }();
    return folders;
}

void Store(const std::string &path, std::string_view bytes) {
    unlink(path.c_str());
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0 || fchmod(fd, 0600) != 0 ||
        write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        abort();
    close(fd);
}

bool Admitted(const JsonValue &value) {
    if (!value.IsObject()) return false;
    if (quorvelan::JsonEqual(value, quorvelan::OwnRecord)) return true;
    const JsonValue *accepted = quorvelan::OwnManifest.Find("accepted_predecessors");
    if (accepted != nullptr && accepted->IsArray())
        for (const JsonValue &item : accepted->items)
            if (quorvelan::JsonEqual(value, item)) return true;
    return false;
}

// ^stage-[A-Fa-f0-9-]{36}\.app$
bool StageText(const std::string &name) {
    if (name.size() != 46 || name.rfind("stage-", 0) != 0 || name.compare(42, 4, ".app") != 0) return false;
    for (size_t i = 6; i < 42; ++i)
        if (!isxdigit(static_cast<unsigned char>(name[i])) && name[i] != '-') return false;
    return true;
}

bool Recognised(const JsonValue &record) {
    const std::string *schema = record.FindString("schema");
    const std::string *stage = record.FindString("stage");
    const std::string *operation = record.FindString("operation");
    const JsonValue *to = record.Find("to");
    const JsonValue *from = record.Find("from");
    if (!schema || *schema != "quorvelan.linux.transaction.v1" || !stage || !StageText(*stage) ||
        !operation || !to || !from || !Admitted(*to))
        return false;
    if (*operation == "install") return from->IsNull();
    return (*operation == "upgrade" || *operation == "rollback") && Admitted(*from);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1 << 16) return 0;
    std::string_view input(reinterpret_cast<const char *>(data), size);
    quorvelan::OwnRecord = Record('3', '4', "2");
    quorvelan::OwnManifest = JsonValue::Object();
    JsonValue predecessors = JsonValue::Array();
    predecessors.items.push_back(Record('1', '2', "1"));
    const size_t split = input.find('\0');
    if (split != std::string_view::npos) {
        JsonValue given;
        if (quorvelan::JsonParse(input.substr(0, split), given) && given.IsArray()) predecessors = given;
        input.remove_prefix(split + 1);
    }
    quorvelan::OwnManifest.members["accepted_predecessors"] = predecessors;

    JsonValue value;
    const bool parsed = quorvelan::JsonParse(input, value);
    if (parsed) {
        if (quorvelan::KnownRecord(value) != Admitted(value)) abort();
        const int64_t build = quorvelan::BuildNumber(value);
        if (build < -1 || build == 0) abort();
    }

    const Folders &folders = Place();
    const std::string transaction = folders.managed + "/transaction.json";
    const std::string installation = folders.managed + "/installation.json";
    Store(transaction, input);
    std::string operation = "unset";
    quorvelan::Failure failure;
    if (quorvelan::Recover(folders.apps, folders.managed, &operation, failure) || !failure.set ||
        !operation.empty())
        abort();
    if (!parsed || !value.IsObject()) {
        if (failure.message != kNotObject) abort();
    } else if ((failure.message == kUnrecognized) == Recognised(value)) {
        abort();
    }
    unlink(transaction.c_str());

    Store(installation, input);
    quorvelan::Failure decided;
    bool already = true;
    if (quorvelan::InstallOrUpgrade(folders.apps, folders.managed, false, &already, decided) || already)
        abort();
    const std::string *schema = parsed ? value.FindString("schema") : nullptr;
    const bool valid = parsed && value.IsObject() && schema && *schema == "quorvelan.linux.installation.v1";
    if (decided.message != (valid ? kMissingApp : kInvalidInstallation)) abort();
    unlink(installation.c_str());
    return 0;
}
