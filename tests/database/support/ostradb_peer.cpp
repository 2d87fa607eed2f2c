/*
 * Serves a small JSON protocol on a loopback port from a background thread, with an in-memory
 * SQLite database behind it. Each message is a four-byte length followed by that many bytes of
 * JSON. A request is logged, then answered by the next scripted reply if there is one, or else by
 * handle(), which checks the login and passes SQL to run_sql(). Connections are served one at a
 * time. The mutex guards the script, the request log, the login flag and the database name, which
 * the test's thread and the server thread share.
 */
#include "database/support/ostradb_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

// The peer's end of one connection, plain or TLS.
struct channel {
    int fd;
    // Null on a plain connection; both transfer loops choose their calls by it.
    SSL *tls;

    // A single send may take only part of the bytes, so the loop goes on until all are out.
    // MSG_NOSIGNAL makes a client that has hung up a plain failure instead of a SIGPIPE that would
    // end the test program.
    bool write_all(const void *bytes, size_t length) {
        const auto *p = static_cast<const char *>(bytes);
        while (length > 0) {
            const long n = tls != nullptr ? SSL_write(tls, p, static_cast<int>(length))
                                          : ::send(fd, p, length, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            p += n;
            length -= static_cast<size_t>(n);
        }
        return true;
    }

    // False on a close, an error or a receive timeout alike; the caller looks at errno or the TLS
    // state to tell them apart.
    bool read_all(void *bytes, size_t length) {
        auto *p = static_cast<char *>(bytes);
        while (length > 0) {
            const long n = tls != nullptr ? SSL_read(tls, p, static_cast<int>(length))
                                          : ::recv(fd, p, length, 0);
            if (n <= 0) {
                return false;
            }
            p += n;
            length -= static_cast<size_t>(n);
        }
        return true;
    }
};

// Most significant byte first: 258 becomes 0, 0, 1, 2.
void put_length(char out[4], uint32_t n) {
    out[0] = static_cast<char>(n >> 24);
    out[1] = static_cast<char>(n >> 16);
    out[2] = static_cast<char>(n >> 8);
    out[3] = static_cast<char>(n);
}

// The text of a string member of the client's compact requests, unescaped; false when absent.
bool string_member(const std::string &json, const std::string &key, std::string *out) {
    // A quote inside a JSON string value is escaped, so this marker can't match text within a
    // value, such as SQL that mentions the key. It also requires the value to be a string without
    // a space before it.
    const std::string marker = "\"" + key + "\":\"";
    size_t i = json.find(marker);
    if (i == std::string::npos) {
        return false;
    }
    out->clear();
    for (i += marker.size(); i < json.size() && json[i] != '"'; ++i) {
        char c = json[i];
        if (c == '\\' && i + 1 < json.size()) {
            const char e = json[++i];
            switch (e) {
                case 'n':
                    c = '\n';
                    break;
                case 't':
                    c = '\t';
                    break;
                case 'r':
                    c = '\r';
                    break;
                case 'b':
                    c = '\b';
                    break;
                case 'f':
                    c = '\f';
                    break;
                case 'u':
                    // Four hex digits make one byte, enough for control characters: 001f gives
                    // 0x1f. The index then rests on the last digit and the loop steps past it.
                    c = static_cast<char>(std::stoi(json.substr(i + 1, 4), nullptr, 16));
                    i += 4;
                    break;
                default:
                    c = e;
                    break;
            }
        }
        out->push_back(c);
    }
    return true;
}

std::string quoted(const char *text) {
    std::string out = "\"";
    for (const char *p = text; *p != '\0'; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof(escape), "\\u%04x", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string cell_json(sqlite3_stmt *statement, int c) {
    char number[64];
    switch (sqlite3_column_type(statement, c)) {
        case SQLITE_INTEGER:
            return std::to_string(sqlite3_column_int64(statement, c));
        case SQLITE_FLOAT:
            // Seventeen significant digits are enough to read back the same double.
            std::snprintf(number, sizeof(number), "%.17g", sqlite3_column_double(statement, c));
            return number;
        case SQLITE_NULL:
            return "null";
        default:
            return quoted(reinterpret_cast<const char *>(sqlite3_column_text(statement, c)));
    }
}

}  // namespace

// The socket listens before the thread starts, so a client may connect as soon as the constructor
// returns. The database lives as long as the object, so tables outlast a reconnection.
ostradb_peer::ostradb_peer(std::string username, std::string password, std::string cert,
                           std::string key)
    : username_(std::move(username)),
      password_(std::move(password)),
      cert_(std::move(cert)),
      key_(std::move(key)) {
    sqlite3_open_v2(":memory:", &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof(address));
    ::listen(listener_, 4);
    // The bind asked for port 0, which lets the system pick a free one; this reads back the
    // choice.
    socklen_t length = sizeof(address);
    ::getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
}

// The thread uses both the listener and the database, so it must have ended before either is
// closed.
ostradb_peer::~ostradb_peer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
    sqlite3_close_v2(db_);
}

void ostradb_peer::script(scripted reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_.push_back(std::move(reply));
}

std::vector<std::string> ostradb_peer::requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::string ostradb_peer::current_database() {
    std::lock_guard<std::mutex> lock(mutex_);
    return database_;
}

// The outer loop takes connections and the inner one takes requests. Both wait only for short
// periods, so that stop_ is noticed soon and the destructor's join returns.
void ostradb_peer::serve() {
    SSL_CTX *context = nullptr;
    if (!cert_.empty()) {
        context = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_chain_file(context, cert_.c_str());
        SSL_CTX_use_PrivateKey_file(context, key_.c_str(), SSL_FILETYPE_PEM);
    }
    while (!stop_) {
        pollfd p = {listener_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) {
            continue;
        }
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) {
            continue;
        }
        // Counted before the TLS handshake, so a client that rejects the certificate counts too.
        ++connections_;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // A login holds for one connection; a client that reconnects must log in again.
            logged_in_ = false;
        }
        // 200 milliseconds, after which an idle read returns and the inner loop can look at stop_.
        timeval timeout = {0, 200000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        SSL *tls = nullptr;
        if (context != nullptr) {
            tls = SSL_new(context);
            SSL_set_fd(tls, fd);
            if (SSL_accept(tls) != 1) {
                SSL_free(tls);
                ::close(fd);
                continue;
            }
        }
        channel ch{fd, tls};
        while (!stop_) {
            char header[4];
            if (!ch.read_all(header, 4)) {
                // A timeout on an idle connection is no reason to close it. errno is cleared
                // because an orderly close makes recv return 0 without setting it, and a leftover
                // EAGAIN would make that close look like another timeout.
                if (errno == EAGAIN && tls == nullptr) {
                    errno = 0;
                    continue;
                }
                // With TLS the same timeout shows up as a wish to read more.
                if (tls != nullptr && SSL_get_error(tls, -1) == SSL_ERROR_WANT_READ) {
                    continue;
                }
                break;
            }
            // Each byte is made unsigned first; a signed char of 0x80 or more would otherwise
            // spread ones over the higher bits.
            const uint32_t n = (uint32_t(uint8_t(header[0])) << 24) |
                               (uint32_t(uint8_t(header[1])) << 16) |
                               (uint32_t(uint8_t(header[2])) << 8) | uint32_t(uint8_t(header[3]));
            std::string body(n, '\0');
            if (!ch.read_all(body.data(), n)) {
                break;
            }
            scripted reply;
            bool has_script = false;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // Logged before any answer is chosen, so requests that get a scripted reply are
                // recorded as well.
                requests_.push_back(body);
                if (!script_.empty()) {
                    reply = script_.front();
                    script_.pop_front();
                    has_script = true;
                }
            }
            // Called after the lock is released, because handle() takes the same mutex, which
            // can't be locked twice by one thread. A scripted reply skips it, so a scripted answer
            // to a login does not log the client in.
            if (!has_script) {
                reply.body = handle(body);
            }
            char length[4];
            // Sends a length of the test's choosing with no body, then hangs up.
            if (reply.what == scripted::kind::length_only) {
                put_length(length, reply.length);
                ch.write_all(length, 4);
                break;
            }
            // Promises 100 bytes, sends 6 and hangs up, so the client meets the end of the stream
            // in the middle of a message.
            if (reply.what == scripted::kind::close_mid_frame) {
                put_length(length, 100);
                ch.write_all(length, 4);
                ch.write_all("{\"ok\":", 6);
                break;
            }
            put_length(length, static_cast<uint32_t>(reply.body.size()));
            if (!ch.write_all(length, 4) || !ch.write_all(reply.body.data(), reply.body.size())) {
                break;
            }
        }
        if (tls != nullptr) {
            SSL_shutdown(tls);
            SSL_free(tls);
        }
        ::close(fd);
    }
    // Accepts null, which is what a plain server has here.
    SSL_CTX_free(context);
}

// A ping is answered before any login. Everything other than ping and login needs one, unless the
// peer was built with an empty username.
std::string ostradb_peer::handle(const std::string &request) {
    std::string action;
    if (!string_member(request, "action", &action)) {
        return "{\"ok\":false,\"code\":\"ZDB4290\",\"message\":\"unknown request\"}";
    }
    if (action == "ping") {
        return "{\"ok\":true,\"pong\":true}";
    }
    if (action == "login") {
        std::string user, password;
        string_member(request, "username", &user);
        string_member(request, "password", &password);
        if (user != username_ || password != password_) {
            return "{\"ok\":false,\"code\":\"ZDB4211\",\"errno\":13,\"message\":\"login refused\"}";
        }
        std::lock_guard<std::mutex> lock(mutex_);
        logged_in_ = true;
        return "{\"ok\":true}";
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!username_.empty() && !logged_in_) {
            return "{\"ok\":false,\"code\":\"ZDB4212\",\"message\":\"login required\"}";
        }
    }
    std::string sql;
    if (action != "sql" || !string_member(request, "sql", &sql)) {
        return "{\"ok\":false,\"message\":\"unknown action\"}";
    }
    // Only the name is recorded, and the same SQLite data stays behind it. For "USE app;" the text
    // is 8 long, so 3 characters from position 4 give "app".
    if (sql.rfind("USE ", 0) == 0 && sql.back() == ';') {
        std::lock_guard<std::mutex> lock(mutex_);
        database_ = sql.substr(4, sql.size() - 5);
        return "{\"ok\":true,\"database\":" + quoted(database_.c_str()) + "}";
    }
    return run_sql(sql);
}

// Runs the first statement in the text and gathers its rows before building the reply. A failure
// to compile says ok as 0 with native_code, and a failure while running says false with
// error_code, so the client has to accept both.
std::string ostradb_peer::run_sql(const std::string &sql) {
    sqlite3_stmt *statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        return "{\"ok\":0,\"code\":\"ZDB4250\",\"native_code\":" +
               std::to_string(sqlite3_errcode(db_)) + ",\"error\":" + quoted(sqlite3_errmsg(db_)) +
               "}";
    }
    // Read once, so that the rows and the wrapper around them agree on one form.
    const shape s = shape_;
    std::string columns = "[";
    const int count = sqlite3_column_count(statement);
    for (int c = 0; c < count; ++c) {
        columns += (c > 0 ? "," : "") + std::string("{\"name\":") +
                   quoted(sqlite3_column_name(statement, c)) + "}";
    }
    columns += "]";
    std::string rows = "[";
    int rc;
    bool first = true;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        rows += first ? "" : ",";
        first = false;
        // Array rows carry bare values in column order, while object rows repeat the column name
        // before each value.
        const bool as_array = s == shape::array_rows;
        rows += as_array ? "[" : "{";
        for (int c = 0; c < count; ++c) {
            rows += c > 0 ? "," : "";
            if (!as_array) {
                rows += quoted(sqlite3_column_name(statement, c)) + ":";
            }
            rows += cell_json(statement, c);
        }
        rows += as_array ? "]" : "}";
    }
    rows += "]";
    sqlite3_finalize(statement);
    // The loop ends on the first result that is not a row; anything but DONE is an error, and the
    // rows gathered so far are dropped.
    if (rc != SQLITE_DONE) {
        return "{\"ok\":false,\"code\":\"ZDB4251\",\"error_code\":" + std::to_string(rc) +
               ",\"error\":" + quoted(sqlite3_errmsg(db_)) + "}";
    }
    // Column names are left out for array rows, so there the client gets values without names.
    const std::string result =
        "{\"rows\":" + rows + (s == shape::array_rows ? "" : ",\"columns\":" + columns) +
        ",\"affected_rows\":" + std::to_string(sqlite3_changes(db_)) +
        ",\"last_insert_id\":" + std::to_string(sqlite3_last_insert_rowid(db_)) + "}";
    switch (s) {
        case shape::results_list:
            return "{\"ok\":true,\"results\":[{\"result\":" + result + "},{\"status\":\"done\"}]}";
        case shape::last_result:
            return "{\"ok\":true,\"last_result\":" + result + "}";
        default:
            // Puts the fields beside ok instead of nesting them: dropping the opening brace of the
            // result lets its fields follow directly.
            return "{\"ok\":true," + result.substr(1);
    }
}
