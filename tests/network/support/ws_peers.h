// Peers for the WebSocket server's tests: a raw loopback client for the bytes a well-behaved
// client library will not send, a reader of the server's frames, and a node ws client process
// (tests/network/peers/ws_peer.js) whose events come back as JSON lines.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zt {

// An upgrade request for `path` with the usual headers, `extra` lines (each "Name: value")
// added and the headers named in `drop` (exact spelling) left out.
std::string ws_upgrade_request(const std::string &path = "/relay",
                               const std::vector<std::string> &extra = {},
                               const std::vector<std::string> &drop = {});
// A client frame: byte 0 as given, masked unless told otherwise, length in its shortest form
// unless `length_form` forces 126 or 127.
std::string ws_client_frame(uint8_t first, const std::string &payload, bool masked = true,
                            int length_form = 0);
std::string ws_close_payload(uint16_t code, const std::string &reason);

struct ws_frame {
    uint8_t opcode = 0;
    bool fin = false;
    std::string payload;
};

class raw_client {
public:
    explicit raw_client(uint16_t port);
    ~raw_client();
    raw_client(const raw_client &) = delete;
    raw_client &operator=(const raw_client &) = delete;

    bool connected() const { return fd_ >= 0; }
    void send(const std::string &bytes);
    // Reads until `predicate` holds for what was received or `timeout_ms` passes; returns all
    // bytes received so far.
    std::string read_until_closed(int timeout_ms);
    // Reads until the HTTP head (up to CR LF CR LF) has arrived; returns it ("" on time-out).
    std::string read_head(int timeout_ms);
    // The next whole frame from the server; false on time-out or end of stream.
    bool read_frame(ws_frame *frame, int timeout_ms);
    // True when the server ended the connection within `timeout_ms`.
    bool closed_within(int timeout_ms);
    // Upgrades through the fixture's authorisation: sends a request and reads the 101.
    int fd() const { return fd_; }

private:
    bool fill(int timeout_ms);
    int fd_ = -1;
    std::string pending_;
};

// node tests/network/peers/ws_peer.js with one JSON argument; stdout read line by line.
class node_peer {
public:
    explicit node_peer(const std::string &json);
    ~node_peer();
    node_peer(const node_peer &) = delete;
    node_peer &operator=(const node_peer &) = delete;
    // The next line of output without its newline; "" on time-out or end.
    std::string line(int timeout_ms);
    // Lines until one containing `needle`; that line, or "" on time-out.
    std::string line_with(const std::string &needle, int timeout_ms);
    // Waits for the process to end; its exit status, or -1 after the time-out (then killed).
    int wait(int timeout_ms);

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffered_;
};

// True when node and the ws package are installed (tests skip otherwise).
bool node_ws_available();

}  // namespace zt
