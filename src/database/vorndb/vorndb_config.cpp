// The connection file (an INI-like text, only its "connection" section read) and the key file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "database/vorndb/vorndb_internal.h"
#include "runtime/platform/platform.h"
#include "runtime/platform/line_source.h"
#include "runtime/platform/text_copy.h"

namespace {

// Turns the path given to ZCONNECT into a filled zfd_client_config and then into the bytes of a
// key. zfd_client_config_load picks the file, sets defaults, lets each setting line overwrite
// them, and checks at the end that the required ones are there. It also rewrites key_file relative
// to the connection file, so zfd_read_key has to be given the path from a loaded configuration.
// The strings of the configuration are separate heap copies released by zfd_client_config_free,
// and a failed load leaves the structure empty.
constexpr size_t kLineBuffer = 4096;
// Bounds the database name and the key id, counted in bytes and without the final NUL.
constexpr size_t kMaxNameBytes = 255;
// In a deeper current directory getcwd fails, and resolve then does without the candidates that
// need it.
constexpr size_t kMaxCwdBytes = 1024;

// A fixed set, unlike std::isspace, which follows the locale and is undefined for negative char
// values such as UTF-8 bytes may give.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// For text of white space alone the two ends meet and the result is empty.
std::string trim(const std::string &text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && is_space(text[begin])) {
        ++begin;
    }
    while (end > begin && is_space(text[end - 1])) {
        --end;
    }
    return text.substr(begin, end - begin);
}

// A whole decimal number within [low, high], optionally followed by white space.
bool parse_number(const std::string &value, uint64_t low, uint64_t high, uint64_t *out) {
    size_t i = 0;
    uint64_t number = 0;
    while (i < value.size() && value[i] >= '0' && value[i] <= '9') {
        number = number * 10 + static_cast<uint64_t>(value[i] - '0');
        // Tested after each digit, so number is at most high before the next multiplication and
        // cannot overflow. With high 65535, "65536" is refused at its last digit, when 6553
        // becomes 65536.
        if (number > high) {
            return false;
        }
        ++i;
    }
    // Without a leading digit there is no number, which refuses "", "-5" and "+5".
    if (i == 0) {
        return false;
    }
    while (i < value.size() && is_space(value[i])) {
        ++i;
    }
    // The lower bound can be tested only at the end, since "100" passes through 1 and 10 on its
    // way. Text left over, as in "80x", is refused here too.
    if (i != value.size() || number < low) {
        return false;
    }
    *out = number;
    return true;
}

// stat follows symbolic links, so a link to a regular file counts, while a directory or a FIFO
// does not.
bool regular_file(const std::string &path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool is_directory(const std::string &path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// "/etc/db.ini" gives "/etc", "/db.ini" gives "/" and a bare "db.ini" gives ".".
std::string parent_of(const std::string &path) {
    const size_t separator = path.find_last_of("/\\");
    if (separator == std::string::npos) {
        return ".";
    }
    return separator == 0 ? std::string("/") : path.substr(0, separator);
}

// A failed join becomes an empty string, which resolve treats as a candidate it does not have.
std::string join(const std::string &first, const std::string &second) {
    char *joined = zfd_join_path(first.c_str(), second.c_str());
    std::string result = joined != nullptr ? joined : "";
    std::free(joined);
    return result;
}

// The file to open for a relative path: beside the calling module, in the current directory,
// beside the executable, in that order; when none exists, the first candidate that could be
// formed, so that the error names it.
std::string resolve(const char *path, const char *base_path) {
    // An absolute path is taken without looking whether it exists; opening it reports the failure.
    if (path[0] == '/') {
        return path;
    }
    std::string beside_module;
    // A base that starts with '<' is not treated as a path, so there is no candidate beside the
    // module.
    if (base_path != nullptr && base_path[0] != '\0' && base_path[0] != '<') {
        std::string base = base_path;
        bool usable = true;
        // A relative base is first made absolute. In "/srv", the base "app/main" becomes
        // "/srv/app/main", and "db.ini" is then looked for as "/srv/app/db.ini".
        if (base[0] != '/') {
            char cwd[kMaxCwdBytes];
            usable = ::getcwd(cwd, sizeof(cwd)) != nullptr;
            base = usable ? join(cwd, base) : "";
        }
        if (usable && !base.empty()) {
            // A directory serves as the base itself; anything else, even a name that does not
            // exist, is taken as a file and its parent is used.
            beside_module = join(is_directory(base) ? base : parent_of(base), path);
        }
    }
    std::string in_cwd;
    char cwd[kMaxCwdBytes];
    if (::getcwd(cwd, sizeof(cwd)) != nullptr) {
        in_cwd = join(cwd, path);
    }
    std::string beside_executable;
    char executable[PATH_MAX];
    if (ov_platform_executable_path(executable, sizeof(executable))) {
        beside_executable = join(parent_of(executable), path);
    }
    for (const std::string *candidate : {&beside_module, &in_cwd, &beside_executable}) {
        // Only a regular file ends the search, so a directory of the same name in an earlier place
        // does not hide a file in a later one.
        if (!candidate->empty() && regular_file(*candidate)) {
            return *candidate;
        }
    }
    // What is returned here is no regular file, yet it may be a FIFO, which the line source can
    // still open. It is empty when neither place could be formed, and the caller reports that.
    return !beside_module.empty() ? beside_module : in_cwd;
}

// Returns false for direct use in a return statement. The text reads like "/srv/db.ini:3: unknown
// VornDB setting 'hots'".
bool fail_line(zarno_vorndb_error *error, const char *path, size_t line, const char *what,
               const std::string *name = nullptr) {
    if (name != nullptr) {
        zfd_error_set(error, ZARNO_VORNDB_CONFIG_ERROR, 0, "ZFD5003", "%s:%zu: %s '%s'", path, line,
                      what, name->c_str());
    } else {
        zfd_error_set(error, ZARNO_VORNDB_CONFIG_ERROR, 0, "ZFD5003", "%s:%zu: %s", path, line, what);
    }
    return false;
}

bool store(char **slot, const std::string &value) {
    // Copied before the old text is freed, so a failed allocation leaves the slot as it was. A
    // setting given twice frees the first value and keeps the last.
    char *copy = ov_try_strdup(value.c_str());
    if (copy == nullptr) {
        return false;
    }
    std::free(*slot);
    *slot = copy;
    return true;
}

// One "name=value" line of the connection section.
bool apply_setting(zfd_client_config *config, const std::string &name, const std::string &value,
                   const char *path, size_t line, zarno_vorndb_error *error) {
    uint64_t number = 0;
    const auto bad_value = [&] { return fail_line(error, path, line, "invalid value for", &name); };
    // Setting names are compared without regard to ASCII case, so "Host" and "HOST" mean the same.
    if (ov_ascii_iequal(name.c_str(), "host")) {
        return store(&config->host, value) || bad_value();
    }
    if (ov_ascii_iequal(name.c_str(), "database")) {
        return store(&config->database, value) || bad_value();
    }
    if (ov_ascii_iequal(name.c_str(), "key_file")) {
        // The key id is the file name alone: "keys/office.key" gives "office.key". It is taken
        // from the value as written, before parse_file puts a directory in front of key_file. A
        // value that ends in a separator gives an empty id, which parse_file refuses.
        const size_t separator = value.find_last_of("/\\");
        const std::string id = separator == std::string::npos ? value : value.substr(separator + 1);
        return (store(&config->key_file, value) && store(&config->key_id, id)) || bad_value();
    }
    if (ov_ascii_iequal(name.c_str(), "port")) {
        if (!parse_number(value, 1, 65535, &number)) {
            return bad_value();
        }
        // The cast loses nothing, since parse_number let through at most 65535.
        config->port = static_cast<uint16_t>(number);
        return true;
    }
    if (ov_ascii_iequal(name.c_str(), "connect_timeout_ms")) {
        // Both bounds are inclusive, so 100 and 300000 are accepted. The upper one is five
        // minutes.
        if (!parse_number(value, 100, 300000, &number)) {
            return bad_value();
        }
        config->connect_timeout_ms = static_cast<uint32_t>(number);
        return true;
    }
    if (ov_ascii_iequal(name.c_str(), "request_timeout_ms")) {
        // A request may wait longer than a connection attempt, up to one hour.
        if (!parse_number(value, 100, 3600000, &number)) {
            return bad_value();
        }
        config->request_timeout_ms = static_cast<uint32_t>(number);
        return true;
    }
    if (ov_ascii_iequal(name.c_str(), "max_message_bytes")) {
        if (!parse_number(value, 4096, 268435456, &number)) {
            return bad_value();
        }
        config->max_message_bytes = static_cast<uint32_t>(number);
        return true;
    }
    // An unknown name stops the load, so a misspelt setting is reported and does not quietly leave
    // its default in force.
    return fail_line(error, path, line, "unknown VornDB setting", &name);
}

// The source and the room for its lines, on the heap: ZCONNECT may run on a task's thread.
struct line_reader {
    ov_line_source source;
    char line[kLineBuffer];
};

bool parse_file(line_reader *reader, zfd_client_config *config, zarno_vorndb_error *error) {
    const char *path = config->path;
    bool in_connection = true;  // lines before the first header belong to it
    size_t line = 0;
    for (;;) {
        size_t length = 0;
        const ov_line_result got =
            ov_line_source_next(&reader->source, reader->line, sizeof reader->line, &length);
        if (got == OV_LINE_END) {
            break;
        }
        // Counted before any check, blank and comment lines included, so that the number in a
        // message is the one an editor shows, starting at 1.
        ++line;
        // This case must come before the general failure below, which would also catch it and
        // report a size limit as a read error.
        if (got == OV_LINE_FAILED && reader->source.system_error == EFBIG) {
            zfd_error_set(error, ZARNO_VORNDB_CONFIG_ERROR, 0, "ZFD5003",
                          "VornDB configuration '%s' must not exceed %llu bytes", path,
                          static_cast<unsigned long long>(OV_LINE_SOURCE_CONFIG_MAX_BYTES));
            return false;
        }
        if (got == OV_LINE_FAILED) {
            zfd_error_set(error, ZARNO_VORNDB_IO_ERROR, reader->source.system_error, "ZFD5002",
                          "cannot read VornDB configuration '%s'", path);
            return false;
        }
        // A line that does not fit the buffer fails the load; going on would store a value cut
        // short.
        if (got == OV_LINE_TOO_LONG) {
            return fail_line(error, path, line, "configuration line is too long");
        }
        // A NUL ends what is taken of a line, as it always has.
        const std::string text = trim(std::string(reader->line, std::strlen(reader->line)));
        // Tested on the trimmed text, so an indented comment counts as one. A comment after a
        // value does not: "host=a # b" stores "a # b".
        if (text.empty() || text[0] == '#' || text[0] == ';') {
            continue;
        }
        if (text[0] == '[') {
            const size_t close = text.find(']');
            // Only white space may follow the bracket, so "[connection] x" is refused.
            if (close == std::string::npos || !trim(text.substr(close + 1)).empty()) {
                return fail_line(error, path, line, "invalid section header");
            }
            // In "[connection]" the closing bracket is at index 11, and the 10 characters from
            // index 1 are the name. It is trimmed, so "[ Connection ]" matches too. The section
            // may appear more than once, and its later lines then add to the earlier ones.
            in_connection = ov_ascii_iequal(trim(text.substr(1, close - 1)).c_str(), "connection");
            continue;
        }
        // Lines of other sections are not even checked for '=', though a broken header among them
        // still fails the load.
        if (!in_connection) {
            continue;
        }
        // The first '=' divides the line, so a value may contain more of them: "key_file=a=b"
        // stores "a=b".
        const size_t equals = text.find('=');
        if (equals == std::string::npos) {
            return fail_line(error, path, line, "expected name=value");
        }
        if (!apply_setting(config, trim(text.substr(0, equals)), trim(text.substr(equals + 1)), path,
                           line, error)) {
            return false;
        }
    }
    const auto empty = [](const char *text) { return text == nullptr || text[0] == '\0'; };
    // Tested after the whole file is read, as the settings may come in any order. A line like
    // "host=" stores an empty text and counts as missing. The port, timeouts and message size have
    // defaults and are not asked for.
    if (empty(config->host) || empty(config->database) || empty(config->key_file) ||
        empty(config->key_id)) {
        zfd_error_set(error, ZARNO_VORNDB_CONFIG_ERROR, 0, "ZFD5003",
                      "VornDB configuration requires host, database and key_file");
        return false;
    }
    // The key id needs only the length test, because its directories were already cut off when it
    // was stored.
    if (std::strlen(config->database) > kMaxNameBytes || std::strpbrk(config->database, "/\\") != nullptr ||
        std::strlen(config->key_id) > kMaxNameBytes) {
        zfd_error_set(error, ZARNO_VORNDB_CONFIG_ERROR, 0, "ZFD5003",
                      "database must be a file name without a directory path");
        return false;
    }
    // A relative key file is taken from the connection file's directory.
    if (config->key_file[0] != '/') {
        // With the connection file "/srv/app/db.ini", the setting "keys/a.key" becomes
        // "/srv/app/keys/a.key", whatever the current directory is.
        char *beside = zfd_join_path(parent_of(path).c_str(), config->key_file);
        if (beside == nullptr) {
            zfd_error_set(error, ZARNO_VORNDB_OUT_OF_MEMORY, 0, "ZFD5009",
                          "out of memory reading VornDB configuration");
            return false;
        }
        // Freed only now, because the join above read it.
        std::free(config->key_file);
        config->key_file = beside;
    }
    return true;
}

}  // namespace

// The result is a heap text that the caller frees, or null when an argument is null or memory runs
// out. An absolute second path wins over the first. "/srv" and "/srv/" both give "/srv/a" for "a",
// since a separator is added only where none ends the first part.
char *zfd_join_path(const char *first, const char *second) {
    if (first == nullptr || second == nullptr) {
        return nullptr;
    }
    if (second[0] == '/') {
        return ov_try_strdup(second);
    }
    const size_t first_length = std::strlen(first);
    const bool has_separator =
        first_length > 0 && (first[first_length - 1] == '/' || first[first_length - 1] == '\\');
    std::string joined = first;
    if (!has_separator) {
        joined += '/';
    }
    joined += second;
    return ov_try_strdup(joined.c_str());
}

// The reset at the end clears the freed pointers, so a second call does no harm.
void zfd_client_config_free(zfd_client_config *config) {
    if (config == nullptr) {
        return;
    }
    std::free(config->path);
    std::free(config->host);
    std::free(config->database);
    std::free(config->key_file);
    std::free(config->key_id);
    *config = zfd_client_config{};
}

// The structure is overwritten without being freed, so it must be new or already released. On each
// failure it is empty again and the caller has nothing to free.
bool zfd_client_config_load(const char *path, const char *base_path, zfd_client_config *config,
                            zarno_vorndb_error *error) {
    *config = zfd_client_config{};
    if (path == nullptr || path[0] == '\0') {
        zfd_error_set(error, ZARNO_VORNDB_IO_ERROR, ENOENT, "ZFD5002",
                      "cannot resolve VornDB configuration path '%s'", path != nullptr ? path : "");
        return false;
    }
    const std::string resolved = resolve(path, base_path);
    if (resolved.empty()) {
        zfd_error_set(error, ZARNO_VORNDB_IO_ERROR, ENOENT, "ZFD5002",
                      "cannot resolve VornDB configuration path '%s'", path);
        return false;
    }
    config->path = ov_try_strdup(resolved.c_str());
    // The defaults are set before parsing, so a line in the file replaces them and a missing one
    // leaves them.
    config->port = 9437;
    config->connect_timeout_ms = 5000;
    config->request_timeout_ms = 30000;
    config->max_message_bytes = 16777216;
    // A pipe or FIFO is read as a file is, each wait for its bytes bounded, so that a FIFO
    // without a writer or a device that never ends cannot hold the calling thread.
    auto *reader = static_cast<line_reader *>(std::malloc(sizeof(line_reader)));
    if (config->path == nullptr || reader == nullptr) {
        // Either allocation may be the one that failed; freeing a null pointer is allowed, so one
        // path serves both.
        std::free(reader);
        zfd_client_config_free(config);
        zfd_error_set(error, ZARNO_VORNDB_OUT_OF_MEMORY, 0, "ZFD5009",
                      "out of memory reading VornDB configuration");
        return false;
    }
    if (!ov_line_source_open(&reader->source, config->path, OV_LINE_SOURCE_CONFIG_MAX_BYTES,
                             ov_line_source_config_wait_ms())) {
        // Saved at once, because the calls that build the message may change errno.
        const int system_error = errno;
        char text[128];
        zfd_error_set(error, ZARNO_VORNDB_IO_ERROR, system_error, "ZFD5002",
                      "cannot open VornDB configuration '%s': %s", resolved.c_str(),
                      ov_socket_error_text(system_error, text, sizeof(text)));
        std::free(reader);
        zfd_client_config_free(config);
        return false;
    }
    const bool ok = parse_file(reader, config, error);
    // The source is closed and the reader freed before the result is judged, so both outcomes
    // share the clean-up.
    ov_line_source_close(&reader->source);
    std::free(reader);
    if (!ok) {
        zfd_client_config_free(config);
    }
    return ok;
}

// On success the caller owns the key and has to wipe it with zfd_secure_zero before freeing it. On
// failure *key stays null and *length 0.
bool zfd_read_key(const char *path, unsigned char **key, size_t *length, zarno_vorndb_error *error) {
    *key = nullptr;
    *length = 0;
    // One descriptor for the checks and the read, so that the file checked is the file read.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        const int system_error = errno;
        char text[128];
        zfd_error_set(error, ZARNO_VORNDB_IO_ERROR, system_error, "ZFD5002",
                      "cannot open VornDB key file '%s': %s", path,
                      ov_socket_error_text(system_error, text, sizeof(text)));
        return false;
    }
    struct stat info;
    // The non-blocking open returns at once even for a FIFO without a writer, and this test then
    // turns it away. The steps below rely on st_size, which tells the length of the content only
    // for a regular file.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0) {
        zfd_error_set(error, ZARNO_VORNDB_IO_ERROR, errno, "ZFD5002",
                      "cannot inspect VornDB key file '%s'", path);
        ::close(fd);
        return false;
    }
    // The key is the whole shared secret: one others can read or replace lets them pose as
    // either end.
    if ((info.st_mode & (S_IROTH | S_IWGRP | S_IWOTH)) != 0) {
        zfd_error_set(error, ZARNO_VORNDB_CONFIG_ERROR, 0, "ZFD5003",
                      "VornDB key file '%s' must not be readable by others or writable by group or others",
                      path);
        ::close(fd);
        return false;
    }
    const auto size = static_cast<uint64_t>(info.st_size);
    // Checked before the allocation, so the size of a file cannot ask for more than
    // ZFD_MAX_KEY_BYTES.
    if (size < ZFD_MIN_KEY_BYTES || size > ZFD_MAX_KEY_BYTES) {
        zfd_error_set(error, ZARNO_VORNDB_CONFIG_ERROR, 0, "ZFD5003",
                      "VornDB key file must contain between %u and %u bytes",
                      static_cast<unsigned>(ZFD_MIN_KEY_BYTES), static_cast<unsigned>(ZFD_MAX_KEY_BYTES));
        ::close(fd);
        return false;
    }
    auto *buffer = static_cast<unsigned char *>(std::malloc(size));
    if (buffer == nullptr) {
        zfd_error_set(error, ZARNO_VORNDB_OUT_OF_MEMORY, 0, "ZFD5009", "out of memory reading VornDB key file");
        ::close(fd);
        return false;
    }
    size_t got = 0;
    // One read may deliver fewer bytes than asked for, so it is repeated until the size seen by
    // fstat is reached. An interrupted read is tried again; end of file or another error ends the
    // loop early.
    while (got < size) {
        const ssize_t n = ::read(fd, buffer + got, size - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    // The file shrank after fstat or a read failed. What was read is still part of a key, so it is
    // wiped before it is freed.
    if (got != size) {
        zfd_secure_zero(buffer, size);
        std::free(buffer);
        zfd_error_set(error, ZARNO_VORNDB_IO_ERROR, EIO, "ZFD5002", "cannot read VornDB key file '%s'", path);
        return false;
    }
    *key = buffer;
    *length = size;
    // The bytes are handed over just as they stand in the file, so a line break at its end is part
    // of the key.
    return true;
}
