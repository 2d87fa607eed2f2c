// The client against a raw peer written here for what a real server will not send: refused
// and malformed upgrade responses, frames a server must not send, a frame in the packet of the
// 101 response, silence, a peer that never answers a Close and one that stops reading.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "net/net_ws_accept.h"
#include "network/support/ws_client_support.h"

namespace {

using zt::text_arg;
using zt::ws_outcome;

// Plays a scripted server for the WebSocket client and checks what the client makes of it. Each
// test gives raw_peer the exact bytes to send, points a client at its url, calls the client's
// built-ins and compares results, members and events. The peer's own thread takes one connection
// at a time; with after::hold the socket stays open and unread, which the silence, unanswered
// Close and blocked-write tests rest on.
enum class after { close, hold };

// Serves each accepted connection: reads the request head, answers with `reply` where
// "{accept}" becomes the accept value of the request's key, then closes or holds the
// connection (reading nothing more) until the peer is destroyed.
class raw_peer {
public:
    // The zeroed address asks for port 0, so the kernel picks a free port and getsockname reads it
    // back. The thread starts last, once the socket listens and port_ is set; if a step fails, no
    // thread starts and port_ stays 0.
    raw_peer(std::string reply, after end) : reply_(std::move(reply)), end_(end) {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            listen(listener_, 8) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
            return;
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~raw_peer() {
        // serve wakes every 20 ms to look at this flag, so it must be set before the join. The
        // serving thread fills held_ without a lock, so the list may be walked only once that
        // thread has ended.
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        for (int s : held_) {
            close(s);
        }
        close(listener_);
    }
    std::string url(const std::string &path = "/") const {
        return "ws://127.0.0.1:" + std::to_string(port_) + path;
    }

private:
    void serve() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) {
                continue;
            }
            const int s = accept(listener_, nullptr, nullptr);
            if (s < 0) {
                continue;
            }
            std::string head;
            char buffer[4096];
            // The request may come in several reads, so the search covers all bytes so far and
            // finds an end mark split between two of them. After 2 seconds without data, an end of
            // stream or an error, the reply is sent all the same.
            while (head.find("\r\n\r\n") == std::string::npos) {
                pollfd r{s, POLLIN, 0};
                if (poll(&r, 1, 2000) <= 0) {
                    break;
                }
                const ssize_t n = read(s, buffer, sizeof buffer);
                if (n <= 0) {
                    break;
                }
                head.append(buffer, static_cast<size_t>(n));
            }
            // A copy, because reply_ must keep its marker for the next connection, which brings
            // another key.
            std::string reply = reply_;
            const size_t key_at = head.find("Sec-WebSocket-Key: ");
            const size_t marker = reply.find("{accept}");
            if (key_at != std::string::npos && marker != std::string::npos) {
                // 19 is the length of the header name with its colon and space, 24 that of a
                // 16-byte key in base64.
                const std::string key = head.substr(key_at + 19, 24);
                char accept[OV_NET_WS_ACCEPT_BYTES];
                EXPECT_TRUE(ov_net_ws_accept_key(key.c_str(), key.size(), accept));
                reply.replace(marker, 8, accept);
            }
            size_t sent = 0;
            // send may take only part of a long reply. MSG_NOSIGNAL turns a client that hung up
            // into an error return instead of a SIGPIPE that would end the test program. An empty
            // reply skips the loop, which makes the silent peer.
            while (sent < reply.size()) {
                const ssize_t n = send(s, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) {
                    break;
                }
                sent += static_cast<size_t>(n);
            }
            if (end_ == after::close) {
                close(s);
            } else {
                held_.push_back(s);
            }
        }
    }

    std::string reply_;
    after end_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::vector<int> held_;
    std::thread thread_;
};

const std::string kSwitch =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: {accept}\r\n";

class WebSocketRawPeer : public zt::WebSocketClient {};

TEST_F(WebSocketRawPeer, UpgradeResponseTable) {
    // Every row but case_and_lists_pass must fail. wrong_accept sends a well-formed value that
    // belongs to another key. oversized_head never ends its head and passes the limit with 70000
    // bytes of padding; silence gets the same message by running into the time-out.
    const struct {
        const char *name;
        std::string reply;
        after end;
        const char *message;  // "" when Connect succeeds
        int32_t native;
    } rows[] = {
        {"status_200", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", after::hold,
         "WebSocket upgrade returned HTTP status 200", 200},
        {"no_status", "SPDY/3 nope\r\n\r\n", after::hold, "WebSocket upgrade returned HTTP status 0", 0},
        {"no_accept",
         "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
         after::hold, "WebSocket server returned an invalid upgrade response", 0},
        {"wrong_accept",
         "HTTP/1.1 101 x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: "
         "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n",
         after::hold, "WebSocket server returned an invalid upgrade response", 0},
        {"upgrade_h2c",
         "HTTP/1.1 101 x\r\nUpgrade: h2c\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: {accept}\r\n\r\n",
         after::hold, "WebSocket server returned an invalid upgrade response", 0},
        {"keep_alive_only",
         "HTTP/1.1 101 x\r\nUpgrade: websocket\r\nConnection: keep-alive\r\nSec-WebSocket-Accept: "
         "{accept}\r\n\r\n",
         after::hold, "WebSocket server returned an invalid upgrade response", 0},
        {"extension", kSwitch + "Sec-WebSocket-Extensions: permessage-deflate\r\n\r\n", after::hold,
         "WebSocket server returned an invalid upgrade response", 0},
        {"protocol_not_offered", kSwitch + "Sec-WebSocket-Protocol: superchat\r\n\r\n", after::hold,
         "WebSocket server returned an invalid upgrade response", 0},
        {"case_and_lists_pass",
         "HTTP/1.1 101 x\r\nupgrade: WebSocket\r\nCONNECTION: keep-alive, upgrade\r\n"
         "Sec-WebSocket-Accept: {accept}\r\nSec-WebSocket-Protocol: chat\r\n\r\n",
         after::hold, "", 0},
        {"oversized_head", "HTTP/1.1 101 x\r\nX-Pad: " + std::string(70000, 'p'), after::hold,
         "WebSocket HTTP upgrade timed out or exceeded 65536 bytes", 0},
        {"silence", "", after::hold, "WebSocket HTTP upgrade timed out or exceeded 65536 bytes", 0},
        {"closed", "HTTP/1.1 101 x\r\n", after::close,
         "WebSocket server closed during the HTTP upgrade", 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        raw_peer peer(r.reply, r.end);
        ov_value ws = client(peer.url(), [](zarno_websocket_spec &s) {
            // Kept short because the silence row waits it out. Offering chat serves two rows:
            // superchat was not offered and is refused, while chat is taken and becomes the
            // Protocol.
            s.connect_timeout_ms = 400;
            s.subprotocols = "chat";
        });
        ws_outcome connect = call(ws, "Connect");
        EXPECT_EQ(connect.message, r.message);
        if (r.message[0] != '\0') {
            EXPECT_EQ(connect.code, "ZWS5003");
            EXPECT_EQ(text_member(ws, "State"), "faulted");
            ov_value error = event_of(ws, "error", 0);
            EXPECT_EQ(map_text(error, "message"), r.message);
        } else {
            EXPECT_EQ(text_member(ws, "Protocol"), "chat");
        }
    }
}

TEST_F(WebSocketRawPeer, FramesAfterTheUpgrade) {
    // 0x81 is a final text frame and 0x02 an unmasked length of 2. In the masked row 0x82 adds the
    // mask bit, which only a client may set, and four key bytes follow. 0xA1 is 0x81 plus the
    // reserved bit 0x20. 0xC0 0xAF is an overlong slash, which UTF-8 forbids.
    const struct {
        const char *name;
        std::string frames;
        const char *text;   // the text event expected, or nullptr
        const char *error;  // the error event expected, or nullptr
    } rows[] = {
        {"frame_in_the_101_packet", std::string("\x81\x02hi", 4), "hi", nullptr},
        {"masked", std::string("\x81\x82\x01\x02\x03\x04hi", 8), nullptr,
         "invalid WebSocket frame received"},
        {"reserved_bit", std::string("\xA1\x02hi", 4), nullptr, "invalid WebSocket frame received"},
        {"not_utf8", std::string("\x81\x02\xC0\xAF", 4), nullptr,
         "WebSocket text message is not valid UTF-8"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        // Head and frames go out from one buffer, so the client can read frame bytes along with
        // the head and must not lose them. Connect succeeds in each row, since the upgrade itself
        // is valid.
        raw_peer peer(kSwitch + "\r\n" + r.frames, after::hold);
        ov_value ws = client(peer.url());
        ws_outcome connect = call(ws, "Connect");
        EXPECT_TRUE(connect.ok) << connect.message;
        if (r.text != nullptr) {
            EXPECT_EQ(text_of(call(ws, "ReceiveText", {ov_value_integer(5000)}).value), r.text);
        } else {
            ov_value error = event_of(ws, "error");
            EXPECT_EQ(map_text(error, "message"), r.error);
            EXPECT_EQ(text_member(ws, "LastError"), r.error);
        }
    }
}

TEST_F(WebSocketRawPeer, CloseWithoutAnswerEndsAfterTheCloseWait) {
    // The peer never reads the Close frame, let alone answers it. Close still succeeds, and the
    // closed event carries the caller's own 4002 with clean false.
    raw_peer peer(kSwitch + "\r\n", after::hold);
    ov_value ws = client(peer.url());
    ASSERT_TRUE(call(ws, "Connect").ok);
    EXPECT_TRUE(call(ws, "Close", {ov_value_integer(4002), text_arg("")}).ok);
    ov_value closed = event_of(ws, "closed", 0);
    EXPECT_EQ(map_integer(closed, "code"), 4002);
    EXPECT_EQ(ov_map_get_text(&closed, "clean")->as.logical, 0u);
    EXPECT_EQ(text_member(ws, "State"), "closed");
}

TEST_F(WebSocketRawPeer, CloseGivesUpOnAWorkerBlockedInAWrite) {
    raw_peer peer(kSwitch + "\r\n", after::hold);
    ov_value ws = client(peer.url());
    ASSERT_TRUE(call(ws, "Connect").ok);
    // Four messages of 4 MiB make 16 MiB for a peer that reads nothing, so the worker's write
    // stalls on full socket buffers. SendText must return ok all the same.
    const std::string big(4 << 20, 'b');
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(call(ws, "SendText", {text_arg(big)}).ok);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ws_outcome close = call(ws, "Close", {ov_value_integer(1000), text_arg(""), ov_value_integer(1000)});
    EXPECT_EQ(close.message, "WebSocket close timed out; the connection was terminated");
    EXPECT_EQ(close.code, "ZWS5008");
    EXPECT_EQ(member(ws, "IsRunning").value.as.logical, 0u);
    // Each message was written or is counted: none waits for a later connection.
    EXPECT_EQ(integer_member(ws, "PendingSends"), 0);
    // How many messages got out depends on the socket buffers, so only the sum is fixed: 1 sent
    // goes with 3 dropped, 0 with 4.
    EXPECT_EQ(integer_member(ws, "SentMessages") + integer_member(ws, "DroppedMessages"), 4);
}

TEST_F(WebSocketRawPeer, ConnectTimesOutThroughReconnection) {
    raw_peer peer("", after::hold);
    ov_value ws = client(peer.url(), [](zarno_websocket_spec &s) {
        // Connect gives up after 200 ms, long before the 5-second delay would allow another
        // attempt. It reports ZWS5008 and ends closed, whereas the silence row, which does not set
        // reconnect, gets ZWS5003 and faulted.
        s.connect_timeout_ms = 200;
        s.reconnect = 1;
        s.reconnect_delay_ms = 5000;
    });
    ws_outcome connect = call(ws, "Connect");
    EXPECT_EQ(connect.message, "WebSocket connection timed out");
    EXPECT_EQ(connect.code, "ZWS5008");
    EXPECT_EQ(text_member(ws, "State"), "closed");
}

TEST_F(WebSocketRawPeer, FinalizerEndsAWorkerBlockedInAWrite) {
    raw_peer peer(kSwitch + "\r\n", after::hold);
    ov_value ws = client(peer.url());
    ASSERT_TRUE(call(ws, "Connect").ok);
    const std::string big(8 << 20, 'f');
    ASSERT_TRUE(call(ws, "SendText", {text_arg(big)}).ok);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Finds the fixture's own reference by its node and releases it while the worker is blocked;
    // the check is that this returns. The peer is still alive here, so its closing socket cannot
    // be what frees the write.
    for (ov_value &value : values_) {
        if (value.as.node == ws.as.node) {
            ov_value_release(&value);
        }
    }
}

}  // namespace
