// db_env.conf: one [database:<id>] section per database, "key = value" lines, '#' comments.
//
// Bounds, enforced while reading: files of at most 4 MiB, lines of at most 16382 bytes before
// the line break. No quoting: quotes are part of a value and no value holds '#'. Every value is
// expanded once, left to right, before it is stored; substituted text is never scanned again.
// The file holds passwords in clear text by its format, so every copy the loader makes of a
// line or a value is wiped before it is freed.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include "database/core/config_internal.h"
#include "database/core/db_file.h"
#include "database/core/db_text.h"
#include "database/core/error_internal.h"
#include "database/core/owned_spec.h"
#include "runtime/platform/platform.h"

// The sections sit in one growable array, of which only the first count slots are filled; those up
// to capacity are raw memory. Pointers from zarno_database_config_find lead into this array and
// last until the config is freed.
struct zarno_database_config {
    zdb_owned_spec *sections;
    size_t count;
    size_t capacity;
};

namespace {

constexpr uint64_t kMaxFileBytes = 4u * 1024 * 1024;
constexpr size_t kMaxLineBytes = 16382;
// Only quoted in the error text; the test itself uses kMaxLineBytes.
constexpr unsigned kReportedLineLimit = 16383;
// 65536 bytes, about four times the longest line, so a value with ordinary placeholders fits
// without the buffer growing.
constexpr size_t kExpansionRoom = 64 * 1024;

// The values are indexes into ZDB_SPEC_TEXTS, so the order here must match that table. k_id has no
// row in kKeys, because the id comes from the section header and not from a key.
enum text_key : size_t {
    k_id, k_provider, k_module, k_file, k_open_mode, k_journal_mode, k_synchronous,
    k_initialization_script, k_endpoint, k_host, k_database, k_username, k_password, k_ca_file,
    k_tls_server_name, k_client_certificate, k_client_key, k_schema, k_sslmode, k_sslrootcert,
    k_sslcert, k_sslkey, k_application_name,
};

// verify_tls is the one flag of the TLS settings, which a member pointer of the record cannot
// reach.
enum class key_kind : uint8_t { text, flag, verify_tls, u32, u16 };

// The keys in the order the loader tests them, with their defaults.
struct key_row {
    const char *key;
    key_kind kind;
    size_t text;  // index into ZDB_SPEC_TEXTS for text keys
    const char *text_default;
    // Set only for rows of kind flag, as u32 below is only for kind u32; following the null
    // pointer of another row would be undefined. The port and verify_tls have neither and are
    // written by name in the switches.
    uint8_t zarno_database_spec::*flag;
    uint32_t zarno_database_spec::*u32;
    uint32_t number_default;
};

// One row serves both section_defaults, which stores the default, and set_key, which looks up the
// name and picks the conversion. A key of an existing text, flag or u32 kind needs only a row
// here; a new kind needs a case in both switches.
constexpr key_row kKeys[] = {
    {"provider", key_kind::text, k_provider, "sqlite", nullptr, nullptr, 0},
    {"module", key_kind::text, k_module, "", nullptr, nullptr, 0},
    {"file", key_kind::text, k_file, "", nullptr, nullptr, 0},
    {"open_mode", key_kind::text, k_open_mode, "readwrite-create", nullptr, nullptr, 0},
    {"journal_mode", key_kind::text, k_journal_mode, "WAL", nullptr, nullptr, 0},
    {"synchronous", key_kind::text, k_synchronous, "NORMAL", nullptr, nullptr, 0},
    {"initialization_script", key_kind::text, k_initialization_script, "", nullptr, nullptr, 0},
    {"endpoint", key_kind::text, k_endpoint, "server", nullptr, nullptr, 0},
    {"host", key_kind::text, k_host, "127.0.0.1", nullptr, nullptr, 0},
    {"database", key_kind::text, k_database, "default", nullptr, nullptr, 0},
    {"username", key_kind::text, k_username, "", nullptr, nullptr, 0},
    {"password", key_kind::text, k_password, "", nullptr, nullptr, 0},
    {"ca_file", key_kind::text, k_ca_file, "", nullptr, nullptr, 0},
    {"tls_server_name", key_kind::text, k_tls_server_name, "", nullptr, nullptr, 0},
    {"client_certificate", key_kind::text, k_client_certificate, "", nullptr, nullptr, 0},
    {"client_key", key_kind::text, k_client_key, "", nullptr, nullptr, 0},
    {"schema", key_kind::text, k_schema, "public", nullptr, nullptr, 0},
    // Absent, the TLS mode follows the host (zdb_postgresql_default_sslmode).
    {"sslmode", key_kind::text, k_sslmode, "", nullptr, nullptr, 0},
    {"sslrootcert", key_kind::text, k_sslrootcert, "", nullptr, nullptr, 0},
    {"sslcert", key_kind::text, k_sslcert, "", nullptr, nullptr, 0},
    {"sslkey", key_kind::text, k_sslkey, "", nullptr, nullptr, 0},
    {"application_name", key_kind::text, k_application_name, "Zarno", nullptr, nullptr, 0},
    {"auto_open", key_kind::flag, 0, nullptr, &zarno_database_spec::auto_open, nullptr, 1},
    {"create_parent_directory", key_kind::flag, 0, nullptr,
     &zarno_database_spec::create_parent_directory, nullptr, 1},
    {"foreign_keys", key_kind::flag, 0, nullptr, &zarno_database_spec::foreign_keys, nullptr, 1},
    {"busy_timeout_ms", key_kind::u32, 0, nullptr, nullptr, &zarno_database_spec::busy_timeout_ms,
     5000},
    {"port", key_kind::u16, 0, nullptr, nullptr, nullptr, 0},
    {"tls", key_kind::flag, 0, nullptr, &zarno_database_spec::tls, nullptr, 0},
    {"verify_tls", key_kind::verify_tls, 0, nullptr, nullptr, nullptr, 1},
    {"connect_timeout_ms", key_kind::u32, 0, nullptr, nullptr,
     &zarno_database_spec::connect_timeout_ms, 10000},
    {"query_timeout_ms", key_kind::u32, 0, nullptr, nullptr, &zarno_database_spec::query_timeout_ms,
     30000},
    {"max_message_bytes", key_kind::u32, 0, nullptr, nullptr,
     &zarno_database_spec::max_message_bytes, 8388608},
    {"read_only", key_kind::flag, 0, nullptr, &zarno_database_spec::read_only, nullptr, 0},
};

// The arguments go on to a printf-style format, so a std::string has to be passed as c_str().
template <typename... Args>
void config_error(zarno_database_error *error, const char *format, Args... args) {
    zarno_database_error_set_internal(error, ZARNO_DATABASE_CONFIGURATION_ERROR, 0, "ZDB4003",
                                      format, args...);
}

void out_of_memory(zarno_database_error *error, const char *what) {
    zarno_database_error_set_internal(error, ZARNO_DATABASE_OUT_OF_MEMORY, 0, "ZDB4009", "%s",
                                      what);
}

// Wipes the full capacity rather than the length, so bytes beyond the current text are covered
// too. The reset to an empty record lets a second call find null and do nothing.
void wipe_buffer(ov_text_buffer *buffer) {
    if (buffer->data != nullptr) {
        zdb_wipe(buffer->data, static_cast<size_t>(buffer->capacity));
    }
    std::free(buffer->data);
    *buffer = {};
}

// XDG_DATA_HOME/zarno, else HOME/.local/share/zarno, else ./.zarno-data.
bool append_user_data_folder(ov_text_buffer *out) {
    const char *xdg = std::getenv("XDG_DATA_HOME");
    const char *home = std::getenv("HOME");
    const char *base = nullptr;
    const char *tail = nullptr;
    // A variable that is set but empty counts as unset, and the next choice is tried.
    if (xdg != nullptr && xdg[0] != '\0') {
        base = xdg;
        tail = "zarno";
    } else if (home != nullptr && home[0] != '\0') {
        base = home;
        tail = ".local/share/zarno";
    } else {
        return zpg_buffer_append(out, "./.zarno-data");
    }
    size_t length = std::strlen(base);
    // "/srv/data//" becomes "/srv/data", giving "/srv/data/zarno" for XDG_DATA_HOME. The test for
    // length above 1 keeps a base of "/" from vanishing.
    while (length > 1 && base[length - 1] == '/') {
        --length;  // exactly one slash between the parts
    }
    // A base of "/" already ends in the separator, so none is added and the result is "/zarno".
    // The chain stops at the first append that fails.
    return zpg_buffer_append_n(out, base, length) &&
           (length == 1 && base[0] == '/' ? true : zpg_buffer_append(out, "/")) &&
           zpg_buffer_append(out, tail);
}

// Accepts ASCII letters, digits and underscores, with a digit allowed in front. A name such as
// "A-B" fails here, and expand then reports the whole placeholder as unsupported.
bool is_env_name(const char *name, size_t length) {
    if (length == 0) {
        return false;
    }
    for (size_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (!ov_ascii_is_alnum(c) && c != '_') {
            return false;
        }
    }
    return true;
}

// Borrowed strings, which must outlive the parser. The path only serves to name the file in
// messages; the folders are what APP_DIR and PROJECT_DIR expand to.
struct expansion_context {
    const char *path;
    const char *application_folder;
    const char *project_folder;
};

// Expands the placeholders of `value` into `out`. A password's text is never quoted in a
// message: the key is named instead.
bool expand(const expansion_context &where, const char *key, const char *value, ov_text_buffer *out,
            zarno_database_error *error) {
    const bool secret = std::strcmp(key, "password") == 0;
    const char *cursor = value;
    bool ok = zpg_buffer_append_n(out, "", 0);
    while (ok) {
        // Each round copies the text before the next "${", then the replacement. With "/opt/app"
        // as application folder, "${APP_DIR}/data.db" adds nothing, then "/opt/app", then the tail
        // "/data.db". A '$' without a brace is ordinary text.
        const char *open = std::strstr(cursor, "${");
        if (open == nullptr) {
            ok = zpg_buffer_append(out, cursor);
            break;
        }
        ok = zpg_buffer_append_n(out, cursor, static_cast<uint64_t>(open - cursor));
        const char *token = open + 2;
        // The nearest '}' closes the placeholder, so they do not nest: "${A${B}}" yields the token
        // "A${B", which is unsupported.
        const char *close = std::strchr(token, '}');
        if (close == nullptr) {
            config_error(error, "unterminated configuration token in '%s'", secret ? key : value);
            return false;
        }
        const size_t length = static_cast<size_t>(close - token);
        // The token is not NUL-terminated, hence the length test before the bytes are compared; it
        // also stops "APP" from matching "APP_DIR".
        const auto is = [&](const char *word) {
            return length == std::strlen(word) && std::memcmp(token, word, length) == 0;
        };
        // A failed append has to leave the loop here, because the branches below assign ok again
        // and would hide it.
        if (!ok) {
            break;
        }
        if (is("APP_DIR")) {
            ok = zpg_buffer_append(out, where.application_folder);
        } else if (is("PROJECT_DIR")) {
            ok = zpg_buffer_append(out, where.project_folder);
        } else if (is("USER_DATA_DIR")) {
            ok = append_user_data_folder(out);
        } else if (length > 4 && std::memcmp(token, "ENV:", 4) == 0 &&
                   is_env_name(token + 4, length - 4)) {
            // getenv needs a terminated name, and the token is followed by '}'.
            const std::string name(token + 4, length - 4);
            const char *variable = std::getenv(name.c_str());
            // An undefined variable is an error, while one that is defined but empty is accepted
            // and adds nothing. The message gives the variable's name, not its content.
            if (variable == nullptr) {
                config_error(error, "required environment variable '%s' is not defined",
                             name.c_str());
                return false;
            }
            ok = zpg_buffer_append(out, variable);
        } else {
            if (secret) {
                config_error(error, "unsupported configuration token in '%s'", key);
            } else {
                config_error(error, "unsupported configuration token '%.*s'",
                             static_cast<int>(length), token);
            }
            return false;
        }
        // Scanning resumes in the input, not in the output, which is what keeps inserted text
        // literal: a variable holding "${X}" is stored as those four characters.
        cursor = close + 1;
    }
    // The errors with a message of their own have returned already, so ok is false here only after
    // a failed append.
    if (!ok) {
        out_of_memory(error, "cannot expand database configuration value");
    }
    return ok;
}

// Accepts true, yes and 1 or false, no and 0, the words in either case. Other text, the empty
// string included, returns false and leaves *out as it was.
bool parse_flag(const char *value, uint8_t *out) {
    if (ov_ascii_iequal(value, "true") || ov_ascii_iequal(value, "yes") ||
        std::strcmp(value, "1") == 0) {
        *out = 1;
        return true;
    }
    if (ov_ascii_iequal(value, "false") || ov_ascii_iequal(value, "no") ||
        std::strcmp(value, "0") == 0) {
        *out = 0;
        return true;
    }
    return false;
}

// Reads a whole decimal number below limit, which is itself excluded: with 65536, "65535" passes
// and "65536" does not. "30s" fails because reading stops at the 's'. *out is written only on
// success.
bool parse_number(const char *value, uint64_t limit, uint64_t *out) {
    if (value[0] == '\0') {
        return false;
    }
    // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise reject a good number.
    errno = 0;
    char *end = nullptr;
    const unsigned long long number = std::strtoull(value, &end, 10);
    if (errno == ERANGE || *end != '\0' || number >= limit) {
        return false;
    }
    // strtoull accepts a sign and negates: "-1" would become the largest number.
    if (std::strchr(value, '-') != nullptr) {
        return false;
    }
    *out = number;
    return true;
}

// The slot is raw memory from realloc, so it must be filled here before anything reads or frees
// it. The defaults are assembled in a local record that borrows the table's literals and the
// caller's id, then handed to zdb_owned_spec_copy.
void section_defaults(zdb_owned_spec *section, const char *id) {
    zarno_database_spec defaults = {};
    defaults.size = sizeof(defaults);
    defaults.id = id;
    for (const key_row &row : kKeys) {
        switch (row.kind) {
        case key_kind::text:
            zdb_spec_text(defaults, row.text) = row.text_default;
            break;
        case key_kind::flag:
            defaults.*row.flag = static_cast<uint8_t>(row.number_default);
            break;
        case key_kind::verify_tls:
            defaults.tls_client.verify_tls = static_cast<uint8_t>(row.number_default);
            break;
        case key_kind::u32:
            defaults.*row.u32 = row.number_default;
            break;
        case key_kind::u16:
            defaults.port = static_cast<uint16_t>(row.number_default);
            break;
        }
    }
    zdb_owned_spec_copy(section, &defaults);
}

// Serves one parse: construct, call run once, destroy. Lines pass through line_, expanded values
// through value_, and the sections gather in config_, which this object owns until run succeeds.
// Keys apply to the section opened last.
class parser {
public:
    parser(const char *path, const char *application_folder, const char *project_folder,
           zarno_database_error *error)
        : where_{path, application_folder, project_folder}, error_(error) {}

    ~parser() {
        wipe_buffer(&value_);
        zdb_wipe(line_.data(), line_.size());
        // Still set only when run failed or an exception unwound it; after success run has cleared
        // it. Whatever sections were built by then are freed.
        if (config_ != nullptr) {
            zarno_database_config_free(config_);
        }
    }

    // Returns the finished config, which the caller then owns, or null with the error set. One
    // pass stores the keys and a second checks the sections.
    zarno_database_config *run(const char *bytes, size_t length) {
        // Both buffers are made large enough up front that they never move: a block left
        // behind by a reallocation would keep a password unwiped. Only a value that expands
        // beyond the expansion room (a huge environment variable) can still move it.
        line_.reserve(kMaxLineBytes + 1);
        value_.data = static_cast<char *>(std::malloc(kExpansionRoom));
        if (value_.data == nullptr) {
            out_of_memory(error_, "cannot expand database configuration value");
            return nullptr;
        }
        value_.capacity = kExpansionRoom;
        value_.data[0] = '\0';
        // The zeroed record matters: open_section takes capacity 0 and null sections as the start
        // of growth, and zarno_database_config_free can release it at any point after this.
        config_ = static_cast<zarno_database_config *>(std::calloc(1, sizeof(*config_)));
        if (config_ == nullptr) {
            out_of_memory(error_, "cannot allocate database environment");
            return nullptr;
        }
        size_t start = 0;
        size_t number = 0;
        while (start < length) {
            // Counts from 1 and includes blank and comment lines, so the number in a message
            // matches the one an editor shows.
            ++number;
            const void *newline = std::memchr(bytes + start, '\n', length - start);
            const size_t end =
                newline != nullptr ? static_cast<size_t>(static_cast<const char *>(newline) - bytes)
                                   : length;
            // Tested before the line is copied, so line_ stays within its reserved space. A line
            // of 16382 bytes passes, one of 16383 is refused.
            if (end - start > kMaxLineBytes) {
                config_error(error_, "%s:%zu: line exceeds %u bytes", where_.path, number,
                             kReportedLineLimit);
                return nullptr;
            }
            // Values travel on as C strings, which a NUL would cut short without notice. The whole
            // line is tested, its comment included.
            if (std::memchr(bytes + start, '\0', end - start) != nullptr) {
                config_error(error_, "%s:%zu: line contains a NUL byte", where_.path, number);
                return nullptr;
            }
            line_.assign(bytes + start, end - start);
            if (!parse_line(number)) {
                return nullptr;
            }
            start = end + 1;
        }
        // Checked only after the last line, because keys may come in any order and a rule can
        // depend on several: the provider may be written after the file it needs.
        for (size_t i = 0; i < config_->count; ++i) {
            if (!check_section(&config_->sections[i], sslmode_set_[i])) {
                return nullptr;
            }
        }
        zarno_database_config *done = config_;
        // Gives up ownership, so that the destructor does not free the config being returned.
        config_ = nullptr;
        return done;
    }

private:
    bool parse_line(size_t number) {
        std::string &line = line_;
        const size_t hash = line.find('#');
        if (hash != std::string::npos) {
            // Shrinking a string leaves the old bytes in its block, so a password in a
            // commented-out line is overwritten first.
            zdb_wipe(&line[hash], line.size() - hash);
            line.resize(hash);
        }
        trim(line);
        if (line.empty()) {
            return true;
        }
        // Tested before the search for '=', so "[a=b]" counts as a header. "[]" is too short and
        // falls through to the key path, where it is refused.
        if (line.size() >= 3 && line.front() == '[' && line.back() == ']') {
            return open_section(number, line);
        }
        const size_t equals = line.find('=');
        // A line without '=' is refused with the same message as a key ahead of the first section.
        // Passing this test also guarantees set_key a last section to write to.
        if (equals == std::string::npos || config_->count == 0) {
            config_error(error_, "%s:%zu: key appears outside a database section", where_.path,
                         number);
            return false;
        }
        // Copies only the part before the first '='. The value stays in line_, since this
        // temporary is not wiped.
        std::string key = line.substr(0, equals);
        trim(key);
        // Points into line_ and holds until that string changes. Later '=' signs belong to the
        // value, trailing blanks went with the trim above, and an empty value stops at the
        // terminating NUL.
        const char *value_start = line.c_str() + equals + 1;
        while (ov_ascii_is_space(static_cast<unsigned char>(*value_start))) {
            ++value_start;
        }
        return set_key(number, key, value_start);
    }

    static void trim(std::string &text) {
        size_t end = text.size();
        while (end > 0 && ov_ascii_is_space(static_cast<unsigned char>(text[end - 1]))) {
            --end;
        }
        size_t begin = 0;
        while (begin < end && ov_ascii_is_space(static_cast<unsigned char>(text[begin]))) {
            ++begin;
        }
        // In place: a new string would free the old block, password and all, unwiped.
        text.erase(end);
        // The tail had to go first, since removing the front shifts the positions: "  a b " has
        // end 5 and begin 2, and becomes "  a b", then "a b". For a blank line both are 0.
        text.erase(0, begin);
    }

    bool open_section(size_t number, const std::string &line) {
        static constexpr char kPrefix[] = "[database:";
        constexpr size_t prefix = sizeof(kPrefix) - 1;
        // The prefix is 10 bytes, so "[database:]" with its 11 is refused for having no id.
        if (line.compare(0, prefix, kPrefix) != 0 || line.size() <= prefix + 1) {
            config_error(error_, "%s:%zu: expected [database:<id>] section", where_.path, number);
            return false;
        }
        // "[database:main]" has 15 bytes, so 15 - 10 - 1 = 4 are taken from position 10. Blanks
        // inside the brackets stay part of the id.
        const std::string id = line.substr(prefix, line.size() - prefix - 1);
        // The upper-case form is only for spotting duplicates; the section keeps the id as
        // written. "Main" and "main" must clash, because zarno_database_config_find ignores case
        // and would never reach the second.
        std::string folded = id;
        for (char &c : folded) {
            c = static_cast<char>(ov_ascii_to_upper(static_cast<unsigned char>(c)));
        }
        if (!ids_.insert(folded).second) {
            config_error(error_, "duplicate database section '%s'", id.c_str());
            return false;
        }
        if (config_->count == config_->capacity) {
            const size_t capacity = config_->capacity == 0 ? 4 : config_->capacity * 2;
            // Growth may move the records byte for byte, so a zdb_owned_spec must not hold
            // pointers into itself. On failure the old array stays in config_ for the destructor
            // to free.
            void *grown = std::realloc(config_->sections, capacity * sizeof(zdb_owned_spec));
            if (grown == nullptr) {
                out_of_memory(error_, "cannot allocate database configuration");
                return false;
            }
            config_->sections = static_cast<zdb_owned_spec *>(grown);
            config_->capacity = capacity;
        }
        section_defaults(&config_->sections[config_->count], id.c_str());
        // Raised only once the slot is filled, so freeing the config does not touch raw memory.
        ++config_->count;
        sslmode_set_.push_back(false);
        return true;
    }

    bool set_key(size_t number, const std::string &key, const char *value) {
        const key_row *row = nullptr;
        // Names match whole and with case. An unknown key ends the parse with an error rather than
        // being ignored.
        for (const key_row &candidate : kKeys) {
            if (key == candidate.key) {
                row = &candidate;
                break;
            }
        }
        if (row == nullptr) {
            config_error(error_, "%s:%zu: unknown database key '%s'", where_.path, number,
                         key.c_str());
            return false;
        }
        // One buffer serves all values. The previous one is overwritten before its length is
        // reset, as a shorter value would leave its end behind.
        zdb_wipe(value_.data, static_cast<size_t>(value_.length));
        value_.length = 0;
        value_.data[0] = '\0';
        // Runs before the kind is looked at, so numbers and flags may use placeholders too, as in
        // "port = ${ENV:DB_PORT}".
        if (!expand(where_, row->key, value, &value_, error_)) {
            return false;
        }
        zdb_owned_spec *section = &config_->sections[config_->count - 1];
        const char *expanded = value_.data;
        uint64_t parsed = 0;
        bool ok = true;
        switch (row->kind) {
        case key_kind::text:
            zdb_owned_spec_set_text(section, row->text, expanded);
            // Even an empty sslmode counts as given, so check_section does not replace it with the
            // default for the host.
            if (row->text == k_sslmode) {
                sslmode_set_.back() = true;
            }
            break;
        case key_kind::flag:
            ok = parse_flag(expanded, &(section->spec.*row->flag));
            break;
        case key_kind::verify_tls:
            ok = parse_flag(expanded, &section->spec.tls_client.verify_tls);
            break;
        case key_kind::u32:
            // The limit is 2 to the power 32, so the largest value accepted is 4294967295 and the
            // cast below loses nothing.
            ok = parse_number(expanded, 4294967296ull, &parsed);
            if (ok) {
                section->spec.*row->u32 = static_cast<uint32_t>(parsed);
            }
            break;
        case key_kind::u16:
            // Admits 0 to 65535, exactly the range of the 16-bit port.
            ok = parse_number(expanded, 65536, &parsed);
            if (ok) {
                section->spec.port = static_cast<uint16_t>(parsed);
            }
            break;
        }
        if (!ok) {
            config_error(error_, "%s:%zu: invalid value for '%s'", where_.path, number, row->key);
        }
        return ok;
    }

    // Brings the provider name to one spelling first, since the tests below compare against it,
    // then applies the rules of that provider alone. A wrong journal_mode in a PostgreSQL section,
    // for example, is not reported.
    bool check_section(zdb_owned_spec *section, bool sslmode_set) {
        if (zdb_is_postgresql_provider(section->spec.provider) &&
            !ov_ascii_iequal(section->spec.provider, "postgresql")) {
            zdb_owned_spec_set_text(section, k_provider, "postgresql");
        }
        // A reference, not a copy, so it also shows the texts replaced further down.
        const zarno_database_spec &s = section->spec;
        const char *id = s.id;
        const bool sqlite = ov_ascii_iequal(s.provider, "sqlite");
        const bool ostra = ov_ascii_iequal(s.provider, "ostradb");
        const bool postgres = ov_ascii_iequal(s.provider, "postgresql");
        if (!sqlite && !ostra && !postgres) {
            // Reported directly rather than through fail, because it carries another status and
            // code.
            zarno_database_error_set_internal(error_, ZARNO_DATABASE_PROVIDER_ERROR, 0, "ZDB4004",
                                              "database '%s' requests unsupported provider '%s'",
                                              id, s.provider);
            return false;
        }
        // Text defaults are "" rather than null, so an absent key and an empty one look alike and
        // the first character can be read without a null test.
        if (s.module[0] == '\0') {
            return fail("database '%s' requires module", id);
        }
        if (sqlite) {
            if (s.file[0] == '\0') {
                return fail("SQLite database '%s' requires file", id);
            }
            if (!zdb_mode_is_one_of(s.open_mode, ZDB_OPEN_MODES)) {
                return fail("database '%s' has invalid open_mode '%s'", id, s.open_mode);
            }
            if (!zdb_mode_is_one_of(s.journal_mode, ZDB_JOURNAL_MODES)) {
                return fail("database '%s' has invalid journal_mode '%s'", id, s.journal_mode);
            }
            if (!zdb_mode_is_one_of(s.synchronous, ZDB_SYNCHRONOUS_MODES)) {
                return fail("database '%s' has invalid synchronous mode '%s'", id, s.synchronous);
            }
        }
        if (ostra) {
            if (!ov_ascii_iequal(s.endpoint, "server") && !ov_ascii_iequal(s.endpoint, "router")) {
                return fail("OstraDB database '%s' requires endpoint=server or endpoint=router",
                            id);
            }
            // The host and database have defaults and are empty only if the file makes them so;
            // the username has none and must be written.
            if (s.host[0] == '\0' || s.database[0] == '\0' || s.username[0] == '\0') {
                return fail("OstraDB database '%s' requires host, database, and username", id);
            }
            // True when just one of the two is empty: both or neither must be given.
            if ((s.tls_client.client_certificate[0] == '\0') !=
                (s.tls_client.client_key[0] == '\0')) {
                return fail("OstraDB database '%s' requires both client_certificate and client_key",
                            id);
            }
            if (s.connect_timeout_ms == 0 || s.query_timeout_ms == 0 ||
                s.max_message_bytes < 1024) {
                return fail("OstraDB database '%s' has invalid timeout or message-size settings",
                            id);
            }
        }
        if (postgres) {
            if (s.host[0] == '\0' || s.database[0] == '\0' || s.username[0] == '\0') {
                return fail("PostgreSQL database '%s' requires host, database, and username", id);
            }
            // Has to wait until the whole section is read, as it depends on the host, and must
            // precede the mode test, which would otherwise see the empty default.
            if (!sslmode_set) {
                zdb_owned_spec_set_text(section, k_sslmode, zdb_postgresql_default_sslmode(s.host));
            }
            static const char *const kModes[] = {"disable", "allow",     "prefer",
                                                 "require", "verify-ca", "verify-full", nullptr};
            if (!zdb_mode_is_one_of(section->spec.sslmode, kModes)) {
                return fail("PostgreSQL database '%s' has invalid sslmode '%s'", id,
                            section->spec.sslmode);
            }
            if ((s.sslcert[0] == '\0') != (s.sslkey[0] == '\0')) {
                return fail("PostgreSQL database '%s' requires both sslcert and sslkey", id);
            }
            if (s.connect_timeout_ms == 0 || s.query_timeout_ms == 0) {
                return fail("PostgreSQL database '%s' has invalid timeout settings", id);
            }
        }
        return true;
    }

    // Returns false so that a check can report and leave in one statement.
    template <typename... Args>
    bool fail(const char *format, Args... args) {
        config_error(error_, format, args...);
        return false;
    }

    expansion_context where_;
    zarno_database_error *error_;
    zarno_database_config *config_ = nullptr;
    std::string line_;
    ov_text_buffer value_ = {};
    // Upper-case forms of the ids seen so far.
    std::unordered_set<std::string> ids_;
    // One entry per section, in the same order. Kept outside the record because the default ""
    // could not tell an absent sslmode from an empty one.
    std::vector<bool> sslmode_set_;
};

}  // namespace

zarno_database_config *zdb_config_parse(const char *path, const char *bytes, size_t length,
                                        const char *application_folder,
                                        const char *project_folder, zarno_database_error *error) {
    // A null project folder falls back to the application folder, and that to the current
    // directory, so with both null each placeholder gives ".".
    const char *app = application_folder != nullptr ? application_folder : ".";
    const char *project = project_folder != nullptr ? project_folder : app;
    try {
        parser reader(path, app, project, error);
        return reader.run(bytes, length);
    } catch (const std::bad_alloc &) {
        out_of_memory(error, "cannot allocate database configuration");
        return nullptr;
    }
}

zarno_database_config *zarno_database_config_load(const char *path, const char *application_folder,
                                                  const char *project_folder,
                                                  zarno_database_error *error) {
    zdb_error_reset(error);
    if (path == nullptr || path[0] == '\0') {
        zarno_database_error_set_internal(error, ZARNO_DATABASE_INVALID_ARGUMENT, 0, "ZDB4001",
                                          "database environment path is required");
        return nullptr;
    }
    size_t length = 0;
    char *bytes = zdb_read_file(path, kMaxFileBytes, "database environment", &length, error);
    if (bytes == nullptr) {
        return nullptr;
    }
    zarno_database_config *config =
        zdb_config_parse(path, bytes, length, application_folder, project_folder, error);
    // Done whether or not the parse succeeded. The config has no pointers into these bytes, since
    // each line was first copied into line_.
    zdb_wipe(bytes, length);
    std::free(bytes);
    return config;
}

// Also releases the partly built config of a failed parse. Only count slots are visited, as those
// beyond were never filled.
void zarno_database_config_free(zarno_database_config *config) {
    if (config == nullptr) {
        return;
    }
    for (size_t i = 0; i < config->count; ++i) {
        zdb_owned_spec_free(&config->sections[i]);
    }
    std::free(config->sections);
    std::free(config);
}

size_t zarno_database_config_count(const zarno_database_config *config) {
    return config != nullptr ? config->count : 0;
}

bool zarno_database_config_at(const zarno_database_config *config, size_t index,
                              zarno_database_spec *spec) {
    // The caller must set spec->size before the call; a record smaller than this one is refused,
    // as the copy would run past its end.
    if (config == nullptr || spec == nullptr || index >= config->count ||
        spec->size < sizeof(*spec)) {
        return false;
    }
    *spec = config->sections[index].spec;
    // The copy is shallow: its texts still belong to the config and end with it. It also overwrote
    // the caller's size, which is set again here.
    spec->size = sizeof(*spec);
    return true;
}

// Returns a borrowed pointer into the config, or null. Case is ignored, and at most one section
// can match because open_section refuses ids that differ only in case.
const zarno_database_spec *zarno_database_config_find(const zarno_database_config *config,
                                                      const char *id) {
    if (config == nullptr || id == nullptr) {
        return nullptr;
    }
    for (size_t i = 0; i < config->count; ++i) {
        if (ov_ascii_iequal(config->sections[i].spec.id, id)) {
            return &config->sections[i].spec;
        }
    }
    return nullptr;
}
