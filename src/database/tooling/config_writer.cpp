// db_env.conf and components.conf writers. The loaders trim white space, cut comments at '#'
// and split at line feeds; a value those rules would change is refused, so whatever is written
// reads back exactly (placeholders such as "${ENV:NAME}" included: expanding them is the point).
#include "database/tooling/config_writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "database/core/db_text.h"
#include "database/core/owned_spec.h"
#include "runtime/platform/platform.h"

namespace {

// db_env.conf holds passwords: every block its text lived in, including those left behind as
// the text grew, is wiped before it goes back to the allocator.
template <class T>
struct wiping_allocator {
    using value_type = T;
    // The default and converting constructors do nothing because the allocator has no state.
    // Containers need the converting one to turn an allocator for one element type into one for
    // another.
    wiping_allocator() = default;
    template <class U>
    wiping_allocator(const wiping_allocator<U> &) {}
    T *allocate(size_t n) { return std::allocator<T>().allocate(n); }
    // n is the element count that was given to allocate, so the wipe covers the block's full
    // capacity and not just the characters in use at the end.
    void deallocate(T *block, size_t n) {
        zdb_wipe(block, n * sizeof(T));
        std::allocator<T>().deallocate(block, n);
    }
    // Any instance can release a block obtained from another, which lets a string take over
    // another's buffer when moved.
    bool operator==(const wiping_allocator &) const { return true; }
};
using secret_text = std::basic_string<char, std::char_traits<char>, wiping_allocator<char>>;

// Null and empty values pass, which also guarantees that value[length - 1] below is a valid index.
// Inner spaces are fine: "my app" is accepted, while " app", "app " and "a#b" are refused.
bool writable_value(const char *value) {
    if (value == nullptr || value[0] == '\0') {
        return true;
    }
    const size_t length = std::strlen(value);
    if (ov_ascii_is_space(static_cast<unsigned char>(value[0])) ||
        ov_ascii_is_space(static_cast<unsigned char>(value[length - 1]))) {
        return false;
    }
    return std::strpbrk(value, "\r\n#") == nullptr;
}

// The id stands inside "[database:...]", so a ']' within it would look like the end of the header.
bool writable_id(const char *id) {
    return writable_value(id) && (id == nullptr || std::strchr(id, ']') == nullptr);
}

// Appends "key=value\n", refusing a value the loader would not read back as written.
class section_writer {
public:
    // Both arguments are held by reference. One writer serves one component, while the text it
    // appends to is shared by all components of the file.
    section_writer(secret_text &out, const zarno_database_component &component)
        : out_(out), component_(component) {}

    // The fallback replaces only a null value; an empty text is written as it is. A refused value
    // is still appended, so the caller must check refused() before it uses the text.
    void text(const char *key, const char *value, const char *fallback = "") {
        const char *written = value != nullptr ? value : fallback;
        if (!writable_value(written)) {
            refuse(key);
        }
        line(key, written);
    }
    // Flags and numbers skip the check, since "true", "false" and decimal digits hold nothing that
    // the loader would alter.
    void flag(const char *key, uint8_t value) { line(key, value != 0 ? "true" : "false"); }
    void number(const char *key, uint32_t value) { line(key, std::to_string(value).c_str()); }
    // Opens a section and writes the provider and module, which both files share. components.conf
    // uses nothing else from this class.
    void header(const char *provider) {
        if (!writable_id(component_.id)) {
            refuse("id");
        }
        out_ += "[database:";
        out_ += component_.id != nullptr ? component_.id : "";
        out_ += "]\n";
        text("provider", provider);
        text("module", component_.module);
    }
    const char *refused() const { return refused_; }

private:
    void line(const char *key, const char *value) {
        out_ += key;
        out_ += '=';
        out_ += value;
        out_ += '\n';
    }
    // Keeps the first refused key only, so the error names the earliest offending field even if
    // later ones are refused too.
    void refuse(const char *key) {
        if (refused_ == nullptr) {
            refused_ = key;
        }
    }

    secret_text &out_;
    const zarno_database_component &component_;
    const char *refused_ = nullptr;
};

void write_sqlite(section_writer &w, const zarno_database_component &c, bool example) {
    w.header(c.provider);
    // Example mode replaces a path only when it refers to the environment. A path such as
    // "${USER_DATA_DIR}/application.sqlite3" is written unchanged.
    const bool placeholder = c.file != nullptr && std::strstr(c.file, "${ENV:") != nullptr;
    w.text("file", example && placeholder ? "CHANGE_ME" : c.file);
    w.text("open_mode", c.open_mode);
    w.flag("auto_open", c.auto_open);
    w.flag("create_parent_directory", c.create_parent_directory);
    w.number("busy_timeout_ms", c.busy_timeout_ms);
    w.text("journal_mode", c.journal_mode);
    w.flag("foreign_keys", c.foreign_keys);
    w.text("synchronous", c.synchronous);
    w.text("initialization_script", c.initialization_script);
}

// The password as written: in example mode a plain or empty password becomes the component's
// environment reference, or "CHANGE_ME" when that cannot be made.
secret_text written_password(const zarno_database_component &c, bool example) {
    const char *password = c.password != nullptr ? c.password : "";
    // A password that already contains an environment reference is kept even in example mode,
    // because it names a variable and not the secret.
    if (!example || std::strstr(password, "${ENV:") != nullptr) {
        return password;
    }
    // The reference is a heap text owned by this function, so it is copied into the result and
    // then freed.
    char *reference = zdb_example_password_reference(c.id);
    if (reference == nullptr) {
        return "CHANGE_ME";
    }
    secret_text out(reference);
    std::free(reference);
    return out;
}

void write_ostradb(section_writer &w, const zarno_database_component &c, bool example) {
    w.header("ostradb");
    w.text("endpoint", c.endpoint, "server");
    w.text("host", c.host, "127.0.0.1");
    w.number("port", c.port);
    w.text("database", c.database, "default");
    w.text("username", c.username);
    // Kept in a named variable so that the text behind c_str() stays alive while it is appended.
    const secret_text password = written_password(c, example);
    w.text("password", password.c_str());
    w.flag("tls", c.tls);
    w.flag("verify_tls", c.verify_tls);
    w.text("ca_file", c.ca_file);
    w.text("tls_server_name", c.tls_server_name);
    w.text("client_certificate", c.client_certificate);
    w.text("client_key", c.client_key);
    w.flag("auto_open", c.auto_open);
    w.number("connect_timeout_ms", c.connect_timeout_ms);
    w.number("query_timeout_ms", c.query_timeout_ms);
    w.number("max_message_bytes", c.max_message_bytes);
}

void write_postgresql(section_writer &w, const zarno_database_component &c, bool example) {
    w.header("postgresql");
    w.text("host", c.host, "127.0.0.1");
    // Port 0 is written as 5432 here, whereas write_ostradb writes its port unchanged.
    w.number("port", c.port == 0 ? 5432 : c.port);
    w.text("database", c.database, "postgres");
    w.text("username", c.username, "appuser");
    const secret_text password = written_password(c, example);
    w.text("password", password.c_str());
    w.text("schema", c.schema, "public");
    w.text("sslmode", c.sslmode, "prefer");
    w.text("sslrootcert", c.sslrootcert);
    w.text("sslcert", c.sslcert);
    w.text("sslkey", c.sslkey);
    w.text("application_name", c.application_name, "Zarno");
    w.flag("auto_open", c.auto_open);
    w.number("connect_timeout_ms", c.connect_timeout_ms);
    w.number("query_timeout_ms", c.query_timeout_ms);
    w.flag("read_only", c.read_only);
}

// Returns false so callers can return its result directly. The message names the component and the
// field but not the refused value, which could be a password.
bool refuse_component(char **error, const char *message, const zarno_database_component &c,
                      const char *field) {
    zdb_set_text_error(error, "%s: component '%s' field '%s' cannot be written", message,
                       c.id != nullptr ? c.id : "", field);
    return false;
}

}  // namespace

// For the id "main-db" the result is "${ENV:ZARNO_MAIN_DB_PASSWORD}". Different ids can give the
// same name: "main_db" yields this one too.
char *zdb_example_password_reference(const char *id) {
    if (id == nullptr || id[0] == '\0') {
        return strdup("${ENV:ZARNO_DATABASE_PASSWORD}");
    }
    std::string out = "${ENV:ZARNO_";
    for (const char *at = id; *at != '\0'; ++at) {
        const auto c = static_cast<unsigned char>(*at);
        out += ov_ascii_is_alnum(c) ? static_cast<char>(ov_ascii_to_upper(c)) : '_';
    }
    out += "_PASSWORD}";
    return strdup(out.c_str());
}

// The order is write, flush, set the mode, close, then replace. The target path is touched only by
// the last step, so an earlier failure leaves the existing file as it was.
bool zdb_atomic_write(const char *path, const void *data, size_t length, uint32_t mode,
                      char **error) {
    if (path == nullptr || path[0] == '\0' || (data == nullptr && length != 0)) {
        zdb_set_text_error(error, "cannot write database configuration '%s': %s",
                           path != nullptr ? path : "", std::strerror(EINVAL));
        return false;
    }
    char *folder = zdb_path_directory(path);
    // A null folder counts as a failure and is never passed on to the directory call.
    const bool made = folder != nullptr && ov_platform_create_directories(folder);
    std::free(folder);
    if (!made) {
        zdb_set_text_error(error, "cannot create directory for '%s'", path);
        return false;
    }
    // An exclusive create under a random name with mode 0600 from the start: a predictable name
    // could be a planted link, and a file created readable would show the passwords until the
    // mode change.
    char *temporary = nullptr;
    FILE *stream = ov_file_create_sibling_temporary(path, "tmp", &temporary);
    if (stream == nullptr) {
        zdb_set_text_error(error, "cannot write database configuration '%s': %s", path,
                           std::strerror(errno));
        return false;
    }
    // An empty file is allowed: with length 0 nothing is written and data may be null.
    bool ok = length == 0 || std::fwrite(data, 1, length, stream) == length;
    // fchmod sets the mode exactly, without the umask that applies at creation. The mask drops
    // file type bits, so 0100644 would be applied as 0644.
    ok = ok && std::fflush(stream) == 0 && ::fchmod(::fileno(stream), mode & 07777) == 0;
    // errno is saved before fclose, which could overwrite it.
    int code = ok ? 0 : errno;
    // The stream is closed whether or not writing succeeded. A close error counts only if nothing
    // failed earlier, so the first cause is the one reported.
    if (std::fclose(stream) != 0 && ok) {
        ok = false;
        code = errno;
    }
    if (ok && !ov_platform_atomic_replace(temporary, path)) {
        ok = false;
        code = errno;
    }
    if (!ok) {
        (void)ov_platform_remove_file(temporary);
        // Uses the saved code because removing the temporary may have changed errno. If no code
        // was recorded, the message falls back to EIO.
        zdb_set_text_error(error, "cannot write database configuration '%s': %s", path,
                           std::strerror(code != 0 ? code : EIO));
    }
    std::free(temporary);
    return ok;
}

// Builds the whole text in memory and writes it last, so an unknown provider or a refused value
// returns before anything on disk changes. With no components the file holds just the two comment
// lines.
bool zarno_database_write_environment(const char *path, const zarno_database_component *components,
                                      size_t count, bool example, char **error) {
    static const char kMessage[] = "cannot encode database environment";
    if (components == nullptr && count != 0) {
        zdb_set_text_error(error, kMessage);
        return false;
    }
    secret_text text =
        "# Zarno Database Environment 1\n"
        "# Generated by Zarno IDE/compiler. Keep db_env.conf private.\n\n";
    for (size_t i = 0; i < count; ++i) {
        const zarno_database_component &c = components[i];
        section_writer writer(text, c);
        // A null provider becomes an empty text, matches none of the names below and ends in the
        // error branch.
        const char *provider = c.provider != nullptr ? c.provider : "";
        if (ov_ascii_iequal(provider, "sqlite")) {
            write_sqlite(writer, c, example);
        } else if (ov_ascii_iequal(provider, "ostradb")) {
            write_ostradb(writer, c, example);
        } else if (ov_ascii_iequal(provider, "postgresql")) {
            write_postgresql(writer, c, example);
        } else {
            zdb_set_text_error(error, kMessage);
            return false;
        }
        // Checked after the whole section is built; returning here discards the text, including
        // any refused value in it.
        if (writer.refused() != nullptr) {
            return refuse_component(error, kMessage, c, writer.refused());
        }
        text += '\n';
    }
    return zdb_atomic_write(path, text.data(), text.size(), example ? 0644 : 0600,
                            error);
}

// Only id, provider and module reach this file, so it can be readable by everyone while
// db_env.conf is not.
bool zarno_database_write_components(const char *path, const zarno_database_component *components,
                                     size_t count, char **error) {
    static const char kMessage[] = "cannot encode database component metadata";
    if (components == nullptr && count != 0) {
        zdb_set_text_error(error, kMessage);
        return false;
    }
    secret_text text = "format=1\n\n";
    for (size_t i = 0; i < count; ++i) {
        const zarno_database_component &c = components[i];
        section_writer writer(text, c);
        writer.header(c.provider);
        if (writer.refused() != nullptr) {
            return refuse_component(error, kMessage, c, writer.refused());
        }
        text += '\n';
    }
    return zdb_atomic_write(path, text.data(), text.size(), 0644, error);
}
