// A raw loopback client for the web host's tests, for what curl cannot send: requests cut at
// any byte, connections from 127.0.0.2, WebSocket frames of every shape. And a host driver that
// runs the host's poll passes on a thread of its own while the test plays the browser.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "web/web_host.h"

namespace web_test {

// A connected TCP socket that closes itself.
class raw_client {
public:
    // Connects to 127.0.0.1:port, from `source` when given (any 127.x address), with a small
    // receive buffer when `receive_buffer` is not 0 (a peer that reads slowly).
    explicit raw_client(uint16_t port, const char *source = nullptr, int receive_buffer = 0);
    ~raw_client();
    raw_client(const raw_client &) = delete;
    raw_client &operator=(const raw_client &) = delete;

    bool connected() const { return socket_ >= 0; }
    bool send(const std::string &bytes);
    // Everything until the peer closes or `timeout_ms` passes.
    std::string read_all(int timeout_ms = 10000);
    // True when the peer closed (end of stream) within `timeout_ms`, with nothing more sent.
    bool closed_silently(int timeout_ms = 10000);
    // Reads up to and including the blank line that ends a response head.
    std::string read_head(int timeout_ms = 10000);

    // Sends a masked frame; `fin` and `mask` can be cleared, `rsv` set.
    bool send_frame(uint8_t opcode, const std::string &payload, bool fin = true, bool mask = true,
                    uint8_t rsv = 0);
    // The bytes of a masked final frame, for tests that send several in one write.
    static std::string frame(uint8_t opcode, const std::string &payload);
    // Reads one unmasked frame from the host; false on close or time-out.
    bool read_frame(uint8_t *opcode, std::string *payload, int timeout_ms = 10000);
    // Completes an upgrade under `token` with the right Origin; false when it was refused. The
    // ready message is left unread.
    bool upgrade(const std::string &token, uint16_t port, int timeout_ms = 10000);

    int fd() const { return socket_; }

private:
    bool wait_readable(int timeout_ms);
    bool read_exact(void *out, size_t length, int timeout_ms);
    int socket_ = -1;
    std::string pending_;  // bytes read past a head
};

// A client connected as soon as a host that is still starting listens on `port`; null when
// nothing listens there within `timeout_ms`. A fixed wait before connecting is not enough on a
// loaded machine, where linking a bundle under the sanitizers can take seconds.
std::unique_ptr<raw_client> connect_when_listening(uint16_t port, int timeout_ms = 30000);

// The request head of a GET with the given extra header lines (each ending "\r\n").
std::string get_request(const std::string &target, uint16_t port, const std::string &extra = "");

// Runs ov_web_host_poll in a loop on its own thread until the host stops or stop() is called.
class host_driver {
public:
    explicit host_driver(ov_web_host *host);
    ~host_driver();
    void stop();
    // Waits until the loop ended by itself; false after `timeout_ms`.
    bool wait_stopped(int timeout_ms);
    uint32_t last_status() const { return status_; }

private:
    ov_web_host *host_;
    std::atomic<bool> quit_{false};
    std::atomic<bool> ended_{false};
    std::atomic<uint32_t> status_{0};
    std::thread thread_;
};

// Started host with the given handler; the asset provider serves "index.html" ("<p>hi</p>"),
// "empty.txt" (no bytes) and "typed" (with its own content type); nothing else.
struct test_host {
    ov_web_host *host = nullptr;
    explicit test_host(ov_web_config *config = nullptr, ov_web_message_handler handler = nullptr,
                       void *user_data = nullptr, const char *name = "Test App");
    ~test_host();
    uint16_t port() const { return ov_web_host_port(host); }
    std::string token() const { return ov_web_host_token(host); }
    std::string prefix() const { return "/" + token() + "/"; }
};

// A configuration for tests: no browser, no URL on standard output.
ov_web_config quiet_config();

// Replies "echo:" and the message; "fail" answers status 9 without a reply.
uint32_t echo_handler(void *, const char *message, uint64_t length, char **reply,
                      uint64_t *reply_length, ov_web_error *error);

}  // namespace web_test
