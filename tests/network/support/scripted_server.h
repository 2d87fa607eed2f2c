// A loopback server that plays chosen bytes to the HTTP client: each connection it accepts
// gets one scripted reply, played in pieces with pauses between them, and then ended the way
// the script says. With a certificate and key it speaks TLS (OpenSSL's server side) and
// records the Server Name Indication each client sent.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zt {

enum class peer_end {
    close,  // plain: close; TLS: close_notify, then close
    cut,    // TLS: close without close_notify
    reset,  // abortive close (RST)
    hold,   // keep the connection open until the client leaves or the server stops
};

struct scripted_reply {
    std::vector<std::string> pieces;  // sent in order, each with one send
    int pause_ms = 0;                 // between pieces
    peer_end end = peer_end::close;
    bool read_request = true;  // false: reply (or end) without reading anything first
};

// Splits `text` into pieces of `size` bytes.
std::vector<std::string> pieces_of(const std::string &text, size_t size);

class scripted_server {
public:
    // Serves one connection per reply, in order, on 127.0.0.1 (on ::1 with `ipv6`). TLS when
    // cert and key files are given.
    explicit scripted_server(std::vector<scripted_reply> replies, const std::string &cert = "",
                             const std::string &key = "", bool ipv6 = false);
    ~scripted_server();
    scripted_server(const scripted_server &) = delete;
    scripted_server &operator=(const scripted_server &) = delete;

    uint16_t port() const { return port_; }
    std::string url(const std::string &path = "/") const;  // http(s)://127.0.0.1:port/path
    // What the client sent on connection `index` (head and the body its Content-Length
    // declared); "" when it has not connected yet.
    std::string received(size_t index) const;
    // The SNI of connection `index`; "" when none was sent.
    std::string server_name(size_t index) const;

private:
    void serve();

    std::vector<scripted_reply> replies_;
    std::string cert_;
    std::string key_;
    bool ipv6_ = false;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> received_;
    std::vector<std::string> names_;
    size_t shaken_ = 0;  // connections whose handshake (or acceptance) is over
    mutable std::condition_variable handshaken_;
    std::thread thread_;
};

// Certificates made by the openssl command once per test process, in a temporary folder.
struct test_certificates {
    std::string ca;              // the CA certificate (a CAFile)
    std::string leaf, leaf_key;  // CA-signed: localhost, 127.0.0.1, ::1
    std::string wild, wild_key;  // CA-signed: *.wild.test and w*.part.test
    std::string self, self_key;  // self-signed: localhost, 127.0.0.1
    std::string client, client_key;  // CA-signed client certificate
    std::string client_key_encrypted;  // the client key under the password "secret"
    bool ok = false;
};
const test_certificates &certificates();

// A child process (openssl s_server, the Python peer) with its standard output read until a
// line holding `ready` appears; killed and reaped by the destructor.
class child_process {
public:
    child_process(const std::vector<std::string> &argv, const std::string &ready);
    ~child_process();
    child_process(const child_process &) = delete;
    child_process &operator=(const child_process &) = delete;
    bool ready() const { return ready_; }
    const std::string &ready_line() const { return line_; }

private:
    int pid_ = -1;
    int output_ = -1;
    int stdin_ = -1;
    bool ready_ = false;
    std::string line_;
};

// A loopback TCP port that nothing listens on now.
uint16_t free_port();

}  // namespace zt
