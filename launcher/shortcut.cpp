/*
 * Creates, adopts or refreshes one desktop entry that starts the installed application. Shortcut
 * drives the work: it reads the saved record, finds the desktop folder, builds the wanted bytes
 * with AliasData and compares hashes before it changes an item. New bytes go to a temporary file
 * in the same folder, which is renamed into place, and the record is saved last. An item whose
 * hash matches neither the record nor the bytes this run would write is left alone.
 */
#include "shortcut.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files.h"
#include "json.h"
#include "platform.h"
#include "records.h"
#include "state_files.h"

namespace quorvelan {

namespace {

constexpr const char *kUninspectable = "The Desktop shortcut could not be inspected.";
constexpr const char *kInvalidRecord = "The saved shortcut record is invalid.";
constexpr const char *kNotOurs = "An existing Desktop item was retained; it is not the recorded Quorvelan alias.";
constexpr const char *kRetained = "An existing Desktop item was retained.";
constexpr const char *kNotRefreshed = "The Desktop alias could not be refreshed safely.";
constexpr const char *kChanged = "A Desktop item changed during shortcut refresh; it was retained.";
constexpr const char *kUnsafeAlias = "The Desktop alias has unsafe ownership or permissions.";
constexpr const char *kDefault = "The Desktop alias could not be created.";
constexpr const char *kShortcutSchema = "quorvelan.linux.shortcut.v1";
constexpr uint64_t kMaxUserDirsBytes = 65536;

// The result is false in every case, so a caller can print the problem and leave with one return
// statement. A failure without text is printed as kDefault.
bool Report(const Failure &failure) {
    std::string message = failure.set && !failure.message.empty() ? failure.message : kDefault;
    std::fprintf(stderr, "Quorvelan shortcut: %s The client can still run.\n", message.c_str());
    return false;
}

bool Report(const char *message) {
    Failure failure;
    Fail(message, failure);
    return Report(failure);
}

// Writes the temporary alias, flushed, so that the rename that follows publishes whole bytes.
bool WriteTemporary(const std::string &path, const std::string &bytes) {
    // O_EXCL makes the call fail when the name is taken, so an existing file or link is never
    // written through.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (fd < 0) return false;
    // The umask may have narrowed the mode; desktops run only executable entries.
    bool ok = DurableStep() && WriteAll(fd, bytes.data(), bytes.size()) && fchmod(fd, 0700) == 0 && FlushDescriptor(fd);
    close(fd);
    return ok;
}

// Called only once the alias is in place. Later runs recognise the alias by this path and hash, so
// both must describe the file now on the desktop.
bool SaveRecord(const std::string &managed, const std::string &alias, const std::string &hash,
                const std::string &target_id) {
    JsonValue record = JsonValue::Object();
    record.members["schema"] = JsonValue::String(kShortcutSchema);
    record.members["created"] = JsonValue::Bool(true);
    record.members["path"] = JsonValue::String(alias);
    record.members["bookmark_sha256"] = JsonValue::String(hash);
    record.members["target_record"] = JsonValue::String(target_id);
    Failure failure;
    if (!SaveObject(managed, "shortcut.json", record, failure)) return Report(failure);
    return true;
}

}  // namespace

std::string DesktopFolder(const std::string &home) {
    const char *config = std::getenv("XDG_CONFIG_HOME");
    std::string folder = config && config[0] == '/' ? std::string(config) : home + "/.config";
    Failure ignored;
    std::optional<std::string> bytes = ReadBytes(folder + "/user-dirs.dirs", kMaxUserDirsBytes, ignored);
    std::string found;
    if (bytes) {
        size_t start = 0;
        while (start < bytes->size()) {
            // A last line without a newline ends at the end of the bytes; start then becomes size
            // + 1, which ends the loop.
            size_t end = bytes->find('\n', start);
            if (end == std::string::npos) end = bytes->size();
            std::string line = bytes->substr(start, end - start);
            start = end + 1;
            size_t lead = line.find_first_not_of(" \t");
            if (lead == std::string::npos || line.compare(lead, 16, "XDG_DESKTOP_DIR=") != 0) continue;
            std::string value = line.substr(lead + 16);
            // The size test keeps a lone quote from counting as both the opening and the closing
            // one.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                value = value.substr(1, value.size() - 2);
            // The file's own convention: "$HOME/..." is relative to the home folder.
            if (value.compare(0, 6, "$HOME/") == 0) value = home + value.substr(5);
            // The loop goes on, so a later assignment replaces an earlier one. With home /home/u,
            // "$HOME/Bureau" has become /home/u/Bureau.
            found = value;
        }
    }
    // A relative value, or one with ".." anywhere in it, even inside a name such as /data/a..b,
    // gives way to home/Desktop.
    if (!found.empty() && found[0] == '/' && found.find("..") == std::string::npos) {
        while (found.size() > 1 && found.back() == '/') found.pop_back();
        return found;
    }
    return home + "/Desktop";
}

std::optional<std::string> AliasData(const std::string &launcher, const std::string &record_id) {
    // Exec quoting: the argument in double quotes with ", `, $ and \ escaped by a backslash, a
    // percent sign doubled; then the string-value rule doubles every backslash once more.
    std::string quoted = "\"";
    for (size_t at = 0; at < launcher.size();) {
        size_t start = at;
        // Moves at past one whole character, so a multi-byte character is copied with all its
        // bytes. The characters tested below are ASCII and cannot equal the first byte of such a
        // character.
        int32_t cp = Utf8Next(launcher, &at);
        if (cp < 0 || cp < 0x20 || cp == 0x7f) return std::nullopt;
        char c = launcher[start];
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted.append(launcher, start, at - start);
    }
    quoted += '"';
    // For the path /opt/a$b, quoted is "/opt/a\$b" and exec becomes "/opt/a\\$b". A backslash in
    // the path ends up as four.
    std::string exec;
    for (char c : quoted) {
        if (c == '\\') exec += '\\';
        exec += c;
    }
    return "[Desktop Entry]\nType=Application\nName=Quorvelan\nExec=" + exec + "\nX-Quorvelan-Record=" + record_id +
           "\n";
}

std::optional<std::string> AliasHash(const std::string &path, Failure &failure) {
    struct stat info;
    // lstat looks at a symbolic link itself, so a link fails the regular-file test. Mode 0755
    // passes; 0775 does not, because the group could change the bytes.
    if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1 ||
        info.st_uid != geteuid() || (info.st_mode & 022) != 0) {
        Fail(kUnsafeAlias, failure);
        return std::nullopt;
    }
    std::optional<std::string> bytes = ReadBytes(path, kMaxRecordBytes, failure);
    if (!bytes) return std::nullopt;
    return HashData(*bytes);
}

// force matters only when a valid record exists and the alias is gone: the alias is then made
// again. An item that is present goes through the same checks with or without it.
bool Shortcut(const std::string &apps, const std::string &managed, bool force) {
    Failure failure;
    std::string record_path = managed + "/shortcut.json";
    bool exists;
    std::optional<JsonValue> record;
    if (!SafeStateFile(record_path, &exists, failure)) return Report(failure);
    if (exists) {
        record = ReadObject(record_path, failure);
        if (!record) return Report(failure);
    }
    std::string desktop = DesktopFolder(ParentOf(apps));
    if (!OwnedDirectory(desktop, false, false, failure)) return Report(failure);
    std::string alias = desktop + "/Quorvelan.desktop";
    std::string target = apps + "/Quorvelan.app";
    std::optional<JsonValue> target_record = BundleRecord(target, failure);
    if (!target_record) return Report(failure);
    const std::string target_id = *target_record->FindString("id");
    struct stat info;
    bool present = lstat(alias.c_str(), &info) == 0;
    if (!present && errno != ENOENT) return Report(kUninspectable);
    // Points into record, so record must not be reassigned while this is in use.
    const std::string *recorded_hash = nullptr;
    if (record) {
        const JsonValue *created = record->Find("created");
        const std::string *schema = record->FindString("schema");
        if (!schema || *schema != kShortcutSchema || !created || created->kind != JsonKind::Bool || !created->boolean)
            return Report(kInvalidRecord);
        recorded_hash = record->FindString("bookmark_sha256");
        if (!present && !force) return true;
    }
    std::optional<std::string> data = AliasData(target + "/Contents/MacOS/Quorvelan", target_id);
    if (!data) return Report(failure);
    bool refresh = false;
    if (present) {
        Failure ignored;
        std::optional<std::string> hash = AliasHash(alias, ignored);
        const std::string *path = record ? record->FindString("path") : nullptr;
        // The path counts as well as the hash: a record made for another desktop folder proves
        // nothing about this item.
        bool recorded = record && path && *path == alias && hash && recorded_hash && *hash == *recorded_hash;
        if (!recorded) {
            // The bytes this run would write can only be the launcher's own alias whose record a
            // crash cut off: it is adopted rather than left as a foreign item for ever.
            if (hash && *hash == HashData(*data)) return SaveRecord(managed, alias, *hash, target_id);
            return Report(kNotOurs);
        }
        const std::string *recorded_target = record->FindString("target_record");
        if (recorded_target && *recorded_target == target_id) return true;
        refresh = true;
    }
    std::string temporary = desktop + "/.Quorvelan-" + NewUuid() + ".tmp";
    if (!WriteTemporary(temporary, *data)) {
        unlink(temporary.c_str());
        return Report(kDefault);
    }
    std::optional<std::string> new_hash = AliasHash(temporary, failure);
    if (!new_hash) {
        unlink(temporary.c_str());
        return Report(failure);
    }
    if (!refresh) {
        // The path was empty when it was inspected above. If an item has appeared since, the
        // rename fails and that item stays.
        if (!RenameNoReplace(temporary, alias)) {
            unlink(temporary.c_str());
            return Report(kRetained);
        }
    } else {
        Failure ignored;
        std::optional<std::string> current = AliasHash(alias, ignored);
        // The alias is hashed again right before the exchange, because it may have changed while
        // the temporary file was written. recorded_hash is not null here: refresh is set only
        // after it was compared.
        if (!current || *current != *recorded_hash || !RenameExchange(temporary, alias)) {
            unlink(temporary.c_str());
            return Report(kNotRefreshed);
        }
        // After the exchange the temporary name holds whatever was at the alias path. It is
        // deleted only if it still has the recorded hash.
        std::optional<std::string> old = AliasHash(temporary, ignored);
        if (old && *old == *recorded_hash) {
            (void)RemoveFile(temporary);
        } else {
            // The item changed between the last hash and the exchange. A second exchange puts it
            // back, after which the temporary name holds this run's own bytes and can be deleted.
            // If that exchange fails, nothing is deleted.
            if (RenameExchange(temporary, alias)) unlink(temporary.c_str());
            return Report(kChanged);
        }
    }
    // After a crash before this save, the next run for the same release finds its own bytes at the
    // alias path and saves the record then.
    return SaveRecord(managed, alias, *new_hash, target_id);
}

}  // namespace quorvelan
