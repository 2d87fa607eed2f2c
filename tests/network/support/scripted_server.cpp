/*
 * Runs a server thread against real sockets and supplies the certificates and child processes that
 * TLS tests need. The constructor opens the listener before it starts the thread, so a test can
 * use the URL at once. The thread then takes one connection per scripted reply: handshake,
 * request, pieces, ending. What it learns goes into vectors guarded by a mutex, and the test reads
 * copies of them from its own thread. A stop flag, polled in short slices, lets the destructor end
 * the thread during its socket waits. Certificates come from the openssl command, and child
 * processes are tied to the test through pipes.
 */
#include "network/support/scripted_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

extern char **environ;

namespace zt {

namespace {

// Returns the listening descriptor and stores the port the kernel chose. On failure it returns -1
// and leaves *port as it was.
int listen_loopback(uint16_t *port, bool ipv6 = false) {
    const int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Zeroed storage leaves the port at 0, which asks the kernel for any free port.
    sockaddr_storage storage{};
    socklen_t length;
    if (ipv6) {
        auto *address = reinterpret_cast<sockaddr_in6 *>(&storage);
        address->sin6_family = AF_INET6;
        address->sin6_addr = in6addr_loopback;
        length = sizeof(sockaddr_in6);
    } else {
        auto *address = reinterpret_cast<sockaddr_in *>(&storage);
        address->sin_family = AF_INET;
        address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof(sockaddr_in);
    }
    if (bind(fd, reinterpret_cast<sockaddr *>(&storage), length) != 0 || listen(fd, 16) != 0) {
        close(fd);
        return -1;
    }
    // The chosen port is known only after bind, so the address is read back here.
    getsockname(fd, reinterpret_cast<sockaddr *>(&storage), &length);
    *port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6 *>(&storage)->sin6_port
                       : reinterpret_cast<sockaddr_in *>(&storage)->sin_port);
    return fd;
}

// Waits for the descriptor to become readable, in slices so that a stop request is seen.
bool wait_readable(int fd, const std::atomic<bool> &stop, int limit_ms) {
    // Time is counted in slices of 50 ms: a limit of 2000 allows up to 40 polls, and a stop
    // request is noticed after about one slice. A closed or failed peer also counts as readable,
    // and the read that follows reports it.
    for (int waited = 0; waited < limit_ms && !stop.load(); waited += 50) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) > 0) {
            return true;
        }
    }
    return false;
}

// One connection, plain or TLS.
struct connection {
    // Neither member is released by a destructor; serve() frees the SSL object first and then
    // closes the descriptor.
    int fd = -1;
    SSL *ssl = nullptr;

    int read(char *buffer, int size) {
        return ssl != nullptr ? SSL_read(ssl, buffer, size)
                              : static_cast<int>(recv(fd, buffer, static_cast<size_t>(size), 0));
    }
    // Loops because one send may take only part of the bytes. False means the peer can no longer
    // be written to, and serve() then skips the remaining pieces.
    bool write(const std::string &bytes) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            const int n =
                ssl != nullptr
                    ? SSL_write(ssl, bytes.data() + sent, static_cast<int>(bytes.size() - sent))
                    : static_cast<int>(
                          send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL));
            if (n <= 0) {
                return false;
            }
            sent += static_cast<size_t>(n);
        }
        return true;
    }
};

// The request head and as much body as its Content-Length declares.
std::string read_request(connection &c, const std::atomic<bool> &stop) {
    std::string data;
    char buffer[4096];
    // npos means that the end of the head has not been seen yet, so the total size is unknown.
    size_t wanted = std::string::npos;
    while (!stop.load()) {
        if (wanted == std::string::npos) {
            const size_t head_end = data.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                size_t length = 0;
                // Header names are case-insensitive, so the search runs on a lowered copy while
                // the recorded data keeps its case.
                std::string lower = data.substr(0, head_end);
                for (char &ch : lower) {
                    ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                }
                // The leading line break ties the match to the start of a header line, so the same
                // words inside a value or the request line do not count.
                const size_t at = lower.find("\r\ncontent-length:");
                if (at != std::string::npos) {
                    // The search text is 17 characters long, so parsing starts just after the
                    // colon; strtoull skips the space before the number.
                    length = std::strtoull(lower.c_str() + at + 17, nullptr, 10);
                }
                // With the blank line found at offset 60 and a declared length of 5, the request
                // is complete at 60 + 4 + 5 = 69 bytes. Without the header the length is 0 and the
                // head alone is enough.
                wanted = head_end + 4 + length;
            }
        }
        if (wanted != std::string::npos && data.size() >= wanted) {
            break;
        }
        // Bytes that OpenSSL has already decrypted no longer make the socket readable, so polling
        // is skipped while some are pending; otherwise the loop could wait for input it already
        // holds.
        if ((c.ssl == nullptr || SSL_pending(c.ssl) == 0) && !wait_readable(c.fd, stop, 10000)) {
            break;
        }
        const int n = c.read(buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        data.append(buffer, static_cast<size_t>(n));
    }
    // After a stop, a time-out or an early close this is whatever had arrived, possibly an
    // incomplete request.
    return data;
}

}  // namespace

// The last piece may be shorter: 10 bytes in pieces of 4 give 4, 4 and 2. Empty text gives no
// pieces, and size must be at least 1 because it is the loop's step.
std::vector<std::string> pieces_of(const std::string &text, size_t size) {
    std::vector<std::string> pieces;
    for (size_t at = 0; at < text.size(); at += size) {
        pieces.push_back(text.substr(at, size));
    }
    return pieces;
}

scripted_server::scripted_server(std::vector<scripted_reply> replies, const std::string &cert,
                                 const std::string &key, bool ipv6)
    : replies_(std::move(replies)), cert_(cert), key_(key), ipv6_(ipv6) {
    listener_ = listen_loopback(&port_, ipv6);
    // Both vectors get their final size before the thread starts, so each connection writes to its
    // own existing slot and no reallocation happens while it runs.
    received_.resize(replies_.size());
    names_.resize(replies_.size());
    thread_ = std::thread([this] { serve(); });
}

// The order matters: the flag ends the thread's waits, the join makes sure it has left serve(),
// and only then is the listener closed, since the thread polls and accepts on it.
scripted_server::~scripted_server() {
    stop_.store(true);
    handshaken_.notify_all();
    thread_.join();
    close(listener_);
}

std::string scripted_server::url(const std::string &path) const {
    // An IPv6 literal needs brackets in a URL so that its colons are not taken for the port
    // separator.
    return std::string(cert_.empty() ? "http" : "https") + (ipv6_ ? "://[::1]:" : "://127.0.0.1:") +
           std::to_string(port_) + path;
}

// Does not wait: a request still being read gives "", because the slot is filled only once
// read_request has returned. The copy is made under the lock.
std::string scripted_server::received(size_t index) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return index < received_.size() ? received_[index] : "";
}

std::string scripted_server::server_name(size_t index) const {
    // The client may be done (a refused certificate ends its side at once) before this side
    // has finished its handshake and noted the name.
    std::unique_lock<std::mutex> lock(mutex_);
    // The wait ends at once for an index beyond the script, since no connection will ever fill it.
    // For index 0 it ends when shaken_ reaches 1, and otherwise after 5 seconds with the name
    // still empty.
    handshaken_.wait_for(lock, std::chrono::seconds(5),
                         [&] { return index >= names_.size() || shaken_ > index; });
    return index < names_.size() ? names_[index] : "";
}

void scripted_server::serve() {
    SSL_CTX *context = nullptr;
    if (!cert_.empty()) {
        context = SSL_CTX_new(TLS_server_method());
        if (SSL_CTX_use_certificate_chain_file(context, cert_.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(context, key_.c_str(), SSL_FILETYPE_PEM) != 1) {
            // Without a usable certificate or key the thread ends before accepting anything; the
            // listener stays open until the destructor.
            SSL_CTX_free(context);
            return;
        }
    }
    // Replies are matched to connections by order of acceptance alone, so a client that opens an
    // extra connection uses up the next reply.
    for (size_t index = 0; index < replies_.size() && !stop_.load(); ++index) {
        if (!wait_readable(listener_, stop_, 30000)) {
            break;
        }
        connection c;
        c.fd = accept(listener_, nullptr, nullptr);
        if (c.fd < 0) {
            break;
        }
        const int on = 1;
        // Turns off the delay that joins small writes, so that the pieces leave as separately as
        // the script sends them.
        setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        const scripted_reply &reply = replies_[index];
        bool alive = true;
        if (context != nullptr) {
            c.ssl = SSL_new(context);
            SSL_set_fd(c.ssl, c.fd);
            // A failed handshake does not end the loop. It only clears alive, which skips the
            // request and the pieces, and the next connection still gets its turn.
            alive = SSL_accept(c.ssl) == 1;
            // Read even when the handshake failed, because the client sends the name in its first
            // message, before it can refuse the certificate.
            const char *name = SSL_get_servername(c.ssl, TLSEXT_NAMETYPE_host_name);
            std::lock_guard<std::mutex> lock(mutex_);
            names_[index] = name != nullptr ? name : "";
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Raised after the name is stored, so a waiter that sees the new count also sees the
            // name. Plain connections raise it too, with their name left empty.
            shaken_ = index + 1;
        }
        handshaken_.notify_all();
        if (alive && reply.read_request) {
            std::string request = read_request(c, stop_);
            // The lock is taken only after the request has been read, so received() is not blocked
            // while the client is still sending.
            std::lock_guard<std::mutex> lock(mutex_);
            received_[index] = std::move(request);
        }
        for (size_t i = 0; alive && i < reply.pieces.size(); ++i) {
            if (i > 0 && reply.pause_ms > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(reply.pause_ms));
            }
            alive = c.write(reply.pieces[i]);
        }
        if (reply.end == peer_end::hold) {
            char buffer[256];
            // Reads straight from the socket and drops the bytes, under TLS without decrypting
            // them. It ends when the client leaves, the server stops, or 60 seconds pass without
            // input.
            while (wait_readable(c.fd, stop_, 60000) && recv(c.fd, buffer, sizeof buffer, 0) > 0) {
            }
        }
        if (reply.end == peer_end::reset) {
            // Lingering switched on with a time of zero makes close() drop the connection with an
            // RST instead of the normal FIN.
            linger l{1, 0};
            setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        } else if (c.ssl != nullptr && alive && reply.end != peer_end::cut) {
            SSL_shutdown(c.ssl);
        }
        if (c.ssl != nullptr) {
            SSL_free(c.ssl);
        }
        if (reply.end != peer_end::reset) {
            // Let the client read everything before the close (a close with unread input
            // would reset the connection).
            shutdown(c.fd, SHUT_WR);
            char buffer[256];
            // Reads until the client closes its side, for at most 2 seconds of silence per wait.
            while (wait_readable(c.fd, stop_, 2000) && recv(c.fd, buffer, sizeof buffer, 0) > 0) {
            }
        }
        close(c.fd);
        // OpenSSL keeps its error queue per thread, so errors of a refused handshake would
        // otherwise still be there for the next connection.
        ERR_clear_error();
    }
    // For a plain server the context is null, which SSL_CTX_free accepts.
    SSL_CTX_free(context);
}

// ---- certificates ----

namespace {

bool run_openssl(const std::string &arguments) {
    // Output is discarded, so the exit status is the only sign of failure. Arguments pass through
    // the shell unquoted, so paths in them must not contain spaces or shell characters.
    const std::string command = "openssl " + arguments + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

void write_file(const std::string &path, const std::string &text) {
    FILE *file = std::fopen(path.c_str(), "w");
    if (file != nullptr) {
        std::fputs(text.c_str(), file);
        std::fclose(file);
    }
}

test_certificates make_certificates() {
    test_certificates made;
    // The process id in the folder name keeps test processes running side by side from overwriting
    // each other's keys.
    const std::string dir =
        (std::filesystem::temp_directory_path() / ("zarno_certs_" + std::to_string(getpid())))
            .string();
    std::filesystem::create_directories(dir);
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    made.ca = dir + "/ca.pem";
    // The CA has to come first, because each signed certificate below needs its key and
    // certificate.
    bool ok = run_openssl("req -x509" + ec + "-keyout " + dir + "/ca.key -out " + made.ca +
                          " -days 2 -subj /CN=ZarnoTestCA"
                          " -addext basicConstraints=critical,CA:TRUE"
                          " -addext keyUsage=critical,keyCertSign,cRLSign");
    // Makes a new key and signing request, then signs the request with the CA. The alternative
    // names go through an extension file that is read in the signing step.
    auto signed_leaf = [&](const std::string &name, const std::string &alt_names, std::string *cert,
                           std::string *key) {
        *cert = dir + "/" + name + ".pem";
        *key = dir + "/" + name + ".key";
        write_file(dir + "/" + name + ".ext",
                   "basicConstraints=CA:FALSE\nsubjectAltName=" + alt_names + "\n");
        return run_openssl("req -new" + ec + "-keyout " + *key + " -out " + dir + "/" + name +
                           ".csr -subj /CN=" + name) &&
               run_openssl("x509 -req -in " + dir + "/" + name + ".csr -CA " + made.ca +
                           " -CAkey " + dir + "/ca.key -CAcreateserial -days 2 -out " + *cert +
                           " -extfile " + dir + "/" + name + ".ext");
    };
    // After a failure the && skips the later steps, so paths set inside signed_leaf stay empty.
    // Tests should look at ok before using any path.
    ok = ok && signed_leaf("leaf", "DNS:localhost,IP:127.0.0.1,IP:::1", &made.leaf, &made.leaf_key);
    ok = ok && signed_leaf("wild", "DNS:*.wild.test,DNS:w*.part.test", &made.wild, &made.wild_key);
    ok = ok && signed_leaf("client", "DNS:client.test", &made.client, &made.client_key);
    made.client_key_encrypted = dir + "/client_encrypted.key";
    ok = ok && run_openssl("pkey -in " + made.client_key + " -out " + made.client_key_encrypted +
                           " -aes256 -passout pass:secret");
    made.self = dir + "/self.pem";
    made.self_key = dir + "/self.key";
    ok = ok && run_openssl("req -x509" + ec + "-keyout " + made.self_key + " -out " + made.self +
                           " -days 2 -subj /CN=localhost"
                           " -addext subjectAltName=DNS:localhost,IP:127.0.0.1");
    made.ok = ok;
    return made;
}

}  // namespace

const test_certificates &certificates() {
    // A local static is initialised once even when several threads arrive together, and every
    // later call returns the same set.
    static const test_certificates made = make_certificates();
    return made;
}

// ---- child processes ----

child_process::child_process(const std::vector<std::string> &argv, const std::string &ready) {
    int out_pipe[2];
    int in_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(in_pipe) != 0) {
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The pipe ends are first copied onto standard input and output, and the parent's ends are
    // then closed in the child. If the child kept the write end of its own input, it would never
    // see end of input.
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
    posix_spawn_file_actions_addclose(&actions, in_pipe[1]);
    std::vector<char *> args;
    for (const std::string &arg : argv) {
        args.push_back(const_cast<char *>(arg.c_str()));
    }
    // The argument array must end with a null pointer. The strings still belong to argv, which
    // outlives the spawn call.
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) {
        pid_ = pid;
    }
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops the child's ends, so a read from the output pipe reports end of file once
    // the child has exited instead of waiting on.
    close(out_pipe[1]);
    close(in_pipe[0]);
    // The write end of its standard input stays open: some peers stop at end of input.
    output_ = out_pipe[0];
    stdin_ = in_pipe[1];
    std::string buffered;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // If the spawn failed, pid_ is still -1 and the loop is skipped. Polls of 100 ms keep the 15
    // second limit in force when the child prints nothing.
    while (pid_ > 0 && std::chrono::steady_clock::now() < until) {
        pollfd p{output_, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) {
            continue;
        }
        char buffer[512];
        const ssize_t n = read(output_, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        buffered.append(buffer, static_cast<size_t>(n));
        size_t end;
        // Only complete lines are compared, so a ready line that arrives in two reads is matched
        // after its line break has come and is stored whole.
        while ((end = buffered.find('\n')) != std::string::npos) {
            const std::string line = buffered.substr(0, end);
            buffered.erase(0, end + 1);
            if (line.find(ready) != std::string::npos) {
                line_ = line;
                ready_ = true;
                return;
            }
        }
    }
}

child_process::~child_process() {
    if (pid_ > 0) {
        // SIGTERM lets the child end itself, and waitpid then blocks until it has, so no zombie is
        // left behind.
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    if (output_ >= 0) {
        close(output_);
    }
    if (stdin_ >= 0) {
        close(stdin_);
    }
}

uint16_t free_port() {
    uint16_t port = 0;
    // The kernel picks a port for a short-lived listener that is closed again at once. The result
    // is 0 when no listener could be opened.
    const int fd = listen_loopback(&port);
    close(fd);
    return port;
}

}  // namespace zt
