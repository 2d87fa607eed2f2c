// quorvelan-pack: makes a Quorvelan package from a client bundle and a zarnovm, or prints the
// bundle record of a package.
//
//   quorvelan-pack --launcher FILE --client FILE --vm FILE --build-version N
//                  --packaging-version TEXT --key PEM [--predecessor RECORD.json]...
//                  [--signing-team TEAM] [--payload FILE] --out DIR.app
//   quorvelan-pack --record DIR.app      the bundle record, as the launcher computes it
//   quorvelan-pack --team PEM            the team of a key, for "signing_team"
//   quorvelan-pack --help | -h           this usage, on standard output
//
// The package is put together in the order its checks need: the client, the VM and Info.plist;
// then the manifest listing them (or the one given with --payload, as it is); then the launcher
// with both digests written into its section by objcopy; last the seal over every file. The key
// is an Ed25519 private key in PEM form that no one but its owner can read.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "digests.h"
#include "files.h"
#include "inventory.h"
#include "json.h"
#include "own.h"
#include "records.h"
#include "seal.h"

// Each mode ends in main, and any failed step goes through Die, so code after a helper call can
// rely on that call having worked. A packaging run moves one way through the output folder: files
// are copied in, inventoried into a manifest, bound to the launcher by digest, then inventoried
// again for the seal. Each step fixes the bytes of the ones before it, so a file written or
// changed later would no longer match what was recorded. The same in-memory bytes feed both the
// files and their digests, and the key is loaded before anything is created.
extern char **environ;

using namespace quorvelan;

namespace {

// Exits at once without undoing earlier steps, so an output folder already begun stays on disk.
// [[noreturn]] lets callers use a pointer or optional straight after their check.
[[noreturn]] void Die(const std::string &message) {
    std::fprintf(stderr, "quorvelan-pack: %s\n", message.c_str());
    std::exit(1);
}

std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) Die("cannot read " + path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// O_EXCL makes an existing file an error, so nothing in the package is silently overwritten and a
// temporary path must be unlinked before it is written again. Empty input still creates an empty
// file.
void WriteFile(const std::string &path, const std::string &bytes, mode_t mode) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) Die("cannot create " + path + ": " + std::strerror(errno));
    size_t done = 0;
    while (done < bytes.size()) {
        // A write may take only part of the buffer, so the loop resumes at the count already done.
        // A result of 0 counts as failure, since it would otherwise loop forever.
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) Die("cannot write " + path);
        done += static_cast<size_t>(n);
    }
    // The mode given to open is cut by the umask: 0755 under umask 077 would create 0700. Setting
    // it again gives the same mode on every build machine. The result of close is checked because
    // some write errors only show up there.
    if (fchmod(fd, mode) != 0 || close(fd) != 0) Die("cannot write " + path);
}

void MakeFolder(const std::string &path) {
    // mkdir fails on a folder that already exists, so --out must name a new path and parents must
    // be made before children. The chmod undoes the umask, as in WriteFile.
    if (mkdir(path.c_str(), 0755) != 0 || chmod(path.c_str(), 0755) != 0)
        Die("cannot create " + path + ": " + std::strerror(errno));
}

// Starts the program through PATH without a shell, so a path with spaces or quotes stays one
// argument. The argv pointers borrow from the arguments vector, which outlives the child's start.
// A non-zero exit and death by a signal both end the run.
void Run(const std::vector<std::string> &arguments) {
    std::vector<char *> argv;
    for (const std::string &a : arguments) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t child;
    if (posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0) Die("cannot run " + arguments[0]);
    int status;
    // A signal can interrupt the wait before the child has ended; only that case is retried.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Die(arguments[0] + " failed");
}

// The caller owns the returned key and frees it with EVP_PKEY_free. The mode test looks at the
// read bits of group and others: 0600 passes, while 0640 leaves 040 and is refused.
EVP_PKEY *LoadKey(const std::string &path) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0) Die("cannot read the key " + path);
    // A signing key that others can read is no longer the publisher's alone.
    if (info.st_mode & 044) Die("the key " + path + " is readable by group or others; refusing it");
    FILE *file = std::fopen(path.c_str(), "r");
    if (!file) Die("cannot read the key " + path);
    EVP_PKEY *key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    // The fixed 32-byte public key and 64-byte signature buffers further down depend on this type
    // check.
    if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_ED25519) Die("the key " + path + " is not an Ed25519 private key");
    return key;
}

std::string PublicKeyHex(EVP_PKEY *key) {
    unsigned char raw[32];
    // Goes in as the buffer's capacity and comes back as the length written, which is why it is
    // compared with 32 afterwards.
    size_t size = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(key, raw, &size) != 1 || size != 32) Die("cannot read the public key");
    return HexText(raw, size);
}

std::string Sign(EVP_PKEY *key, const std::string &message) {
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    unsigned char signature[64];
    size_t size = sizeof signature;
    // Ed25519 hashes the message itself, so no digest is named here, and OpenSSL offers it only
    // through the one-shot EVP_DigestSign, not through update calls.
    if (!context || EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key) != 1 ||
        EVP_DigestSign(context, signature, &size, reinterpret_cast<const unsigned char *>(message.data()),
                       message.size()) != 1)
        Die("cannot sign the seal");
    EVP_MD_CTX_free(context);
    return HexText(signature, size);
}

void PrintRecord(const std::string &app) {
    Failure failure;
    std::optional<std::string> manifest = ReadBytes(app + "/" + kManifestPath, kMaxRecordBytes, failure);
    JsonValue parsed;
    // The order of the tests matters: the manifest is dereferenced only once it was read, and
    // searched only once it parsed. The client digest passed on below is the one the manifest
    // states; the client is not hashed here.
    if (!manifest || !JsonParse(*manifest, parsed) || !parsed.FindString("client_sha256"))
        Die("no readable manifest in " + app);
    std::optional<JsonValue> record = BundleRecordFor(app, *parsed.FindString("client_sha256"), failure);
    if (!record) Die(failure.message);
    std::printf("%s\n", JsonWrite(*record).c_str());
}

std::string Plist(const std::string &build) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n<dict>\n"
           "  <key>CFBundleExecutable</key><string>Quorvelan</string>\n"
           "  <key>CFBundleIdentifier</key><string>" +
           std::string(kClientIdentifier) +
           "</string>\n"
           "  <key>CFBundleVersion</key><string>" +
           build + "</string>\n</dict>\n</plist>\n";
}

const char kUsage[] =
    "usage: quorvelan-pack --launcher FILE --client FILE --vm FILE --build-version N\n"
    "                      --packaging-version TEXT --key PEM [--predecessor RECORD.json]...\n"
    "                      [--signing-team TEAM] [--payload FILE] --out DIR.app\n"
    "       quorvelan-pack --record DIR.app     the bundle record a later package lists as a predecessor\n"
    "       quorvelan-pack --team PEM           the team of a key, for --signing-team\n"
    "       quorvelan-pack --help\n"
    "The key is an Ed25519 private key in PEM form readable by its owner alone.\n";

}  // namespace

int main(int argc, char **argv) {
    // Help is asked for alone, before the option pairs are read, so it never needs a value.
    for (int i = 1; i < argc; ++i) {
        // Looks at every argument, values included, so "--out -h" prints the help too.
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }
    std::string launcher, client, vm, build, packaging, key_path, team, payload, out;
    std::vector<std::string> predecessors;
    bool team_given = false;
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        // Options come strictly in pairs: the next argument is taken as the value even if it
        // begins with dashes. A repeated option keeps its last value, except --predecessor, which
        // collects them in order.
        if (i + 1 >= argc) Die("option " + option + " needs a value");
        std::string value = argv[++i];
        // Acts as soon as it is reached: options before it have no effect and those after it are
        // not read. --team works the same way.
        if (option == "--record") { PrintRecord(value); return 0; }
        if (option == "--team") {
            EVP_PKEY *key = LoadKey(value);
            std::printf("%s\n", SealTeam(PublicKeyHex(key)).c_str());
            EVP_PKEY_free(key);
            return 0;
        }
        if (option == "--launcher") launcher = value;
        else if (option == "--client") client = value;
        else if (option == "--vm") vm = value;
        else if (option == "--build-version") build = value;
        else if (option == "--packaging-version") packaging = value;
        else if (option == "--key") key_path = value;
        else if (option == "--predecessor") predecessors.push_back(value);
        else if (option == "--signing-team") { team = value; team_given = true; }
        else if (option == "--payload") payload = value;
        else if (option == "--out") out = value;
        else Die("unknown option " + option);
    }
    if (launcher.empty() || client.empty() || vm.empty() || build.empty() || key_path.empty() || out.empty())
        Die("--launcher, --client, --vm, --build-version, --key and --out are required");
    // Loaded before the first folder is made, so an unusable key leaves no half-built package
    // behind.
    EVP_PKEY *key = LoadKey(key_path);

    MakeFolder(out);
    for (const char *folder : {"/Contents", "/Contents/MacOS", "/Contents/Resources", "/Contents/Resources/MacVM",
                               "/Contents/_CodeSignature"})
        MakeFolder(out + folder);
    std::string client_bytes = ReadFile(client);
    WriteFile(out + "/" + kClientPath, client_bytes, 0644);
    WriteFile(out + "/" + kVmPath, ReadFile(vm), 0755);
    WriteFile(out + "/" + kInfoPlistPath, Plist(build), 0644);
    // Hashed from the bytes just written rather than from a second read, so the digest matches the
    // packaged client even if the source file changes meanwhile. It goes into the launcher with
    // --payload as well.
    std::string client_digest = HashData(client_bytes);

    std::string manifest_bytes;
    if (!payload.empty()) {
        // Taken byte for byte, so the predecessors, signing team and packaging version from the
        // command line go unused on this path.
        manifest_bytes = ReadFile(payload);
    } else {
        Failure failure;
        // Must run before the manifest and launcher exist: a manifest cannot hold its own digest,
        // and the launcher will carry the manifest's.
        std::optional<JsonValue> inventory = Inventory(out, failure);
        if (!inventory) Die(failure.message);
        JsonValue files = JsonValue::Array();
        for (const auto &[path, entry] : inventory->members) {
            JsonValue item = JsonValue::Object();
            item.members["path"] = JsonValue::String(path);
            item.members["sha256"] = *entry.Find("sha256");
            item.members["bytes"] = *entry.Find("bytes");
            files.items.push_back(std::move(item));
        }
        JsonValue accepted = JsonValue::Array();
        for (const std::string &path : predecessors) {
            JsonValue record;
            if (!JsonParse(ReadFile(path), record) || !record.IsObject()) Die(path + " is not a bundle record");
            accepted.items.push_back(std::move(record));
        }
        JsonValue manifest = JsonValue::Object();
        manifest.members["schema"] = JsonValue::String("quorvelan.linux.package.v2");
        manifest.members["client_sha256"] = JsonValue::String(client_digest);
        manifest.members["files"] = std::move(files);
        manifest.members["accepted_predecessors"] = std::move(accepted);
        manifest.members["build_version"] = JsonValue::String(build);
        manifest.members["packaging_version"] = JsonValue::String(packaging);
        // Follows whether the option was given, not whether its text is empty, which is why
        // team_given is kept apart from team.
        manifest.members["require_developer_id"] = JsonValue::Bool(team_given);
        if (team_given) manifest.members["signing_team"] = JsonValue::String(team);
        manifest_bytes = JsonWrite(manifest) + "\n";
    }
    WriteFile(out + "/" + kManifestPath, manifest_bytes, 0644);

    // The digest section keeps its size: dumped, filled and put back.
    std::string section = out + "/Contents/MacOS/.digests";
    std::string scratch = out + "/Contents/MacOS/.scratch";
    // objcopy rewrites its input when no output is named, so the scratch file takes the copy and
    // the launcher given stays untouched.
    Run({"objcopy", "--dump-section", std::string(kDigestSection) + "=" + section, launcher, scratch});
    unlink(scratch.c_str());
    std::string filled = ReadFile(section);
    unlink(section.c_str());
    if (filled.size() < kDigestSectionSize) Die("the launcher's digest section is too small");
    // The magic, the manifest digest and the client digest stand back to back from offset 0. The
    // manifest is hashed exactly as written, final newline included.
    std::string digests = std::string(kDigestMagic) + HashData(manifest_bytes) + client_digest;
    filled.replace(0, digests.size(), digests);
    // Clears what follows the digests up to kDigestSectionSize; bytes beyond that stay as dumped,
    // and the length does not change.
    std::fill(filled.begin() + static_cast<long>(digests.size()), filled.begin() + kDigestSectionSize, '\0');
    WriteFile(section, filled, 0600);
    std::string target = out + "/" + kLauncherPath;
    Run({"objcopy", "--update-section", std::string(kDigestSection) + "=" + section, launcher, target});
    // The temporary files must be gone before the inventory below, or the seal would list files
    // the package no longer has.
    unlink(section.c_str());
    if (chmod(target.c_str(), 0755) != 0) Die("cannot set the launcher's mode");

    Failure failure;
    std::optional<JsonValue> inventory = Inventory(out, failure);
    if (!inventory) Die(failure.message);
    JsonValue seal = JsonValue::Object();
    seal.members["identifier"] = JsonValue::String(kClientIdentifier);
    seal.members["public_key"] = JsonValue::String(PublicKeyHex(key));
    seal.members["files"] = SealFiles(*inventory);
    // The identifier, public key and files must be set by now, as the message is built from this
    // object. C++17 evaluates the right side of an assignment first, so "signature" is not yet a
    // member when SealMessage runs.
    seal.members["signature"] = JsonValue::String(Sign(key, SealMessage(seal)));
    // Written after the inventory it carries, so the seal does not list itself.
    WriteFile(out + "/" + kSealPath, JsonWrite(seal), 0644);
    EVP_PKEY_free(key);
    return 0;
}
