// The loopback responder of bench/http_get: answers every connection with one small response
// and closes it, over plain TCP or, given a certificate and key, TLS. Single-threaded: the
// clients it serves send their requests one after another.
//
//   http_responder PORT_FILE [CERT KEY]
//
// Writes the port it listens on to PORT_FILE and serves until it is killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

const char kResponse[] =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 13\r\n"
    "Connection: close\r\n\r\nhello, world\n";

// Reads until the end of the request head (requests carry no body here).
bool read_head(int fd, SSL *ssl) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
        const int n = ssl != nullptr ? SSL_read(ssl, buffer, sizeof buffer)
                                     : static_cast<int>(recv(fd, buffer, sizeof buffer, 0));
        if (n <= 0) {
            return false;
        }
        head.append(buffer, static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2 && argc != 4) {
        std::fprintf(stderr, "usage: %s PORT_FILE [CERT KEY]\n", argv[0]);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    SSL_CTX *context = nullptr;
    if (argc == 4) {
        context = SSL_CTX_new(TLS_server_method());
        if (SSL_CTX_use_certificate_chain_file(context, argv[2]) != 1 ||
            SSL_CTX_use_PrivateKey_file(context, argv[3], SSL_FILETYPE_PEM) != 1) {
            std::fprintf(stderr, "http_responder: cannot load the certificate or key\n");
            return 1;
        }
    }
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(listener, 128) != 0) {
        std::perror("http_responder");
        return 1;
    }
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);
    FILE *port_file = std::fopen(argv[1], "w");
    if (port_file == nullptr) {
        std::perror("http_responder");
        return 1;
    }
    std::fprintf(port_file, "%u\n", ntohs(address.sin_port));
    std::fclose(port_file);
    for (;;) {
        const int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) {
            continue;
        }
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        SSL *ssl = nullptr;
        bool ok = true;
        if (context != nullptr) {
            ssl = SSL_new(context);
            SSL_set_fd(ssl, fd);
            ok = SSL_accept(ssl) == 1;
        }
        if (ok && read_head(fd, ssl)) {
            if (ssl != nullptr) {
                SSL_write(ssl, kResponse, sizeof kResponse - 1);
                SSL_shutdown(ssl);
            } else {
                send(fd, kResponse, sizeof kResponse - 1, MSG_NOSIGNAL);
            }
        }
        SSL_free(ssl);
        close(fd);
    }
}
