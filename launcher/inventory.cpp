/*
 * Builds a JSON object that maps the path of each regular file in an application bundle to its
 * size, SHA-256 digest and mode, or refuses the whole bundle at the first entry that breaks a
 * rule. Inventory hands a callback to WalkTree, which checks the path text, then the kind of
 * entry, and only then hashes the content. The text rules for paths and build numbers can also be
 * applied on their own to JSON values.
 */
#include "inventory.h"

#include <sys/stat.h>

#include "files.h"
#include "tree.h"

namespace quorvelan {

namespace {

constexpr const char *kNotBundle = "The Quorvelan application is not an ordinary bundle directory.";
constexpr const char *kUnsafePath = "An application path is unsafe.";
constexpr const char *kUnsafeEntry = "The app contains an unsafe entry.";
constexpr const char *kBounds = "The app inventory is invalid or exceeds package bounds.";

// Unicode general category Cf (format characters), as ranges of code points. Together with the
// two Cc ranges they are the characters that can make a path display as something it is not.
constexpr struct { uint32_t first, last; } kFormatCharacters[] = {
    {0x00ad, 0x00ad},   {0x0600, 0x0605},   {0x061c, 0x061c},   {0x06dd, 0x06dd},
    {0x070f, 0x070f},   {0x0890, 0x0891},   {0x08e2, 0x08e2},   {0x180e, 0x180e},
    {0x200b, 0x200f},   {0x202a, 0x202e},   {0x2060, 0x2064},   {0x2066, 0x206f},
    {0xfeff, 0xfeff},   {0xfff9, 0xfffb},   {0x110bd, 0x110bd}, {0x110cd, 0x110cd},
    {0x13430, 0x1343f}, {0x1bca0, 0x1bca3}, {0x1d173, 0x1d17a}, {0xe0001, 0xe0001},
    {0xe0020, 0xe007f},
};

// Both ends of a table range are inclusive, so a single character such as 0xfeff is listed as
// first and last alike.
bool ControlOrFormat(uint32_t cp) {
    if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) return true;
    for (const auto &range : kFormatCharacters)
        if (cp >= range.first && cp <= range.last) return true;
    return false;
}

}  // namespace

// Takes a positive decimal number without sign or leading zero: "10" passes, "0", "010" and "+1"
// do not. Sixteen digits at most keep the value well within 64 bits.
bool DecimalBuild(const JsonValue &value) {
    if (!value.IsString()) return false;
    const std::string &text = value.text;
    if (text.empty() || text.size() > 16 || text[0] < '1' || text[0] > '9') return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

bool SafeRelativeText(std::string_view text) {
    size_t units = 0;
    for (size_t at = 0; at < text.size();) {
        int32_t cp = Utf8Next(text, &at);
        if (cp < 0) return false;
        // Length is counted in UTF-16 units: a code point from 0x10000 up needs two, so it uses 2
        // of the 4096 although it takes 4 bytes in UTF-8.
        units += cp >= 0x10000 ? 2 : 1;
    }
    // Refusing zero units also makes the access to text[0] below valid.
    if (units < 1 || units > 4096) return false;
    if (text[0] == '/' || text.find('\\') != std::string_view::npos || text.find(':') != std::string_view::npos)
        return false;
    // The first loop has shown that the whole text decodes, so Utf8Next gives no negative value
    // here and the cast is sound.
    for (size_t at = 0; at < text.size();)
        if (ControlOrFormat(static_cast<uint32_t>(Utf8Next(text, &at)))) return false;
    size_t start = 0;
    for (;;) {
        size_t slash = text.find('/', start);
        // A doubled or trailing slash yields an empty component, so "Contents//a" and "Contents/"
        // are both refused.
        std::string_view component = text.substr(start, slash == std::string_view::npos ? text.npos : slash - start);
        if (component.empty() || component == "." || component == "..") return false;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return text.substr(0, 9) == "Contents/";
}

bool SafeRelative(const JsonValue &value) { return value.IsString() && SafeRelativeText(value.text); }

std::optional<JsonValue> Inventory(const std::string &app, Failure &failure) {
    struct stat root;
    // lstat reports on a link itself, so a symbolic link to a bundle directory is refused.
    if (lstat(app.c_str(), &root) != 0 || !S_ISDIR(root.st_mode)) {
        Fail(kNotBundle, failure);
        return std::nullopt;
    }
    JsonValue inventory = JsonValue::Object();
    uint64_t total = 0;
    WalkOutcome outcome = WalkTree(app, kMaxWalkedEntries, [&](const WalkEntry &entry) {
        // The folder "Contents" lacks the slash that SafeRelativeText asks for and is let through
        // by name; any other entry at the top level is refused.
        if (entry.relative != "Contents" && !SafeRelativeText(entry.relative)) {
            Fail(kUnsafePath, failure);
            return false;
        }
        const struct stat &info = entry.info;
        // stat_error is tested first, so info is consulted only when the stat succeeded.
        if (entry.stat_error != 0 || S_ISLNK(info.st_mode) || (info.st_mode & (S_ISUID | S_ISGID))) {
            Fail(kUnsafeEntry, failure);
            return false;
        }
        // Folders get no item of their own, so an empty folder leaves no trace in the result.
        if (S_ISDIR(info.st_mode)) return true;
        // A special file is refused on what lstat says, so a FIFO is never opened.
        if (!S_ISREG(info.st_mode) || info.st_nlink != 1 ||
            static_cast<uint64_t>(info.st_size) > kMaxComponentBytes || inventory.members.size() >= kMaxFiles) {
            Fail(kBounds, failure);
            return false;
        }
        struct stat opened;
        std::optional<std::string> digest = HashFileAt(entry.dir, entry.name, &opened, failure);
        // HashFileAt has stored its own failure, so the walk only has to stop.
        if (!digest) return false;
        // Size and mode are those of the file that was hashed, not of what lstat saw before.
        if (opened.st_mode & (S_ISUID | S_ISGID)) {
            Fail(kUnsafeEntry, failure);
            return false;
        }
        // The sum is tested after each file, so it never exceeds the package limit by more than
        // one file's size.
        total += static_cast<uint64_t>(opened.st_size);
        if (total > kMaxPackageBytes) {
            Fail(kBounds, failure);
            return false;
        }
        JsonValue item = JsonValue::Object();
        item.members["bytes"] = JsonValue::Unsigned(static_cast<uint64_t>(opened.st_size));
        item.members["sha256"] = JsonValue::String(*digest);
        // The mask drops the file type bits: a regular file with st_mode 0100755 is recorded as
        // 0755, which is 493 in decimal.
        item.members["mode"] = JsonValue::Unsigned(opened.st_mode & 07777);
        inventory.members[entry.relative] = std::move(item);
        return true;
    });
    // For Stopped, the callback has already stored the precise failure and a message here would
    // overwrite it. The other two refusals arise in the walk itself and get their message here.
    switch (outcome) {
    case WalkOutcome::Done: return inventory;
    case WalkOutcome::Stopped: return std::nullopt;
    case WalkOutcome::TooMany: Fail(kUnsafePath, failure); return std::nullopt;
    case WalkOutcome::Unreadable: Fail(kUnsafeEntry, failure); return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace quorvelan
