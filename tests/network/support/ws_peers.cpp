/*
 * Gives WebSocket tests a peer on both sides: a bare TCP client that sends handmade bytes to a
 * server, and a node process run from a script. The free functions build requests and frames,
 * including malformed ones, and raw_client sends them unchanged. Everything raw_client receives
 * collects in one buffer, from which the head is taken first and frames after it, so no bytes are
 * lost between calls. Waits work with a deadline on a steady clock, so many small reads together
 * still keep to one limit.
 */
#include "network/support/ws_peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>

namespace zt {

namespace {

// A steady clock, so a change of the system time cannot stretch or cut short a deadline.
int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string peers_dir() {
    return std::string(ZARNO_TEST_DATA) + "/../network/peers";
}

}  // namespace

// Dropping applies to the base headers alone, and extra lines are added unchecked after them. To
// replace a header, drop its name and pass the new line in extra; to send it twice, pass only the
// extra line.
std::string ws_upgrade_request(const std::string &path, const std::vector<std::string> &extra,
                               const std::vector<std::string> &drop) {
    const std::vector<std::string> base = {
        "Host: 127.0.0.1",
        "Upgrade: WebSocket",
        "Connection: keep-alive, Upgrade",
        "Sec-WebSocket-Version: 13",
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
    };
    std::string request = "GET " + path + " HTTP/1.1\r\n";
    for (const std::string &line : base) {
        bool dropped = false;
        for (const std::string &name : drop) {
            // The colon is part of the comparison, so "Sec-WebSocket" does not drop
            // "Sec-WebSocket-Key". Case must match as well.
            dropped = dropped || line.compare(0, name.size() + 1, name + ":") == 0;
        }
        if (!dropped) {
            request += line + "\r\n";
        }
    }
    for (const std::string &line : extra) {
        request += line + "\r\n";
    }
    return request + "\r\n";
}

// The first byte is taken as it is, so tests can set reserved bits or unknown opcodes; 0x81 is a
// final text frame. A length_form of 0 picks the shortest length field, while 126 or 127 forces a
// longer one than the payload needs.
std::string ws_client_frame(uint8_t first, const std::string &payload, bool masked,
                            int length_form) {
    std::string frame(1, static_cast<char>(first));
    const uint8_t mask_bit = masked ? 0x80 : 0;
    const size_t length = payload.size();
    if (length_form == 0 && length <= 125) {
        frame += static_cast<char>(mask_bit | length);
    } else if (length_form == 126 || (length_form == 0 && length <= 65535)) {
        // The marker 126 announces two length bytes, high byte first: 300 is 0x012C and goes out
        // as 0x01 0x2C.
        frame += static_cast<char>(mask_bit | 126);
        frame += static_cast<char>(length >> 8);
        frame += static_cast<char>(length & 0xFF);
    } else {
        frame += static_cast<char>(mask_bit | 127);
        // Eight length bytes, from the highest to the lowest.
        for (int i = 7; i >= 0; --i) {
            frame += static_cast<char>((static_cast<uint64_t>(length) >> (8 * i)) & 0xFF);
        }
    }
    // A fixed key makes the frames repeatable, so a test can compare exact bytes.
    const char key[4] = {0x12, 0x34, 0x56, 0x78};
    if (masked) {
        frame.append(key, 4);
    }
    for (size_t i = 0; i < length; ++i) {
        // The key repeats every four bytes: an "H" (0x48) at position 0 becomes 0x48 ^ 0x12 =
        // 0x5A.
        frame += masked ? static_cast<char>(payload[i] ^ key[i & 3]) : payload[i];
    }
    return frame;
}

// The code goes first in network order: 1000 is 0x03E8, sent as 0x03 0xE8. The reason is not
// checked, so invalid codes and text can be sent too.
std::string ws_close_payload(uint16_t code, const std::string &reason) {
    std::string payload;
    payload += static_cast<char>(code >> 8);
    payload += static_cast<char>(code & 0xFF);
    return payload + reason;
}

raw_client::raw_client(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd_);
        // With -1 the sends stop at once and the waits run out, because poll ignores negative
        // descriptors.
        fd_ = -1;
    }
}

raw_client::~raw_client() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void raw_client::send(const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t sent = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        // A peer that has already closed ends the sending quietly; tests see the effect in what
        // they read next.
        if (sent <= 0) {
            return;
        }
        done += static_cast<size_t>(sent);
    }
}

// One wait and one read into pending_; false at time-out or end of stream.
bool raw_client::fill(int timeout_ms) {
    pollfd one{fd_, POLLIN, 0};
    // A negative time means that the caller's deadline has passed. It must not reach poll, which
    // would take it as a wait without end.
    if (timeout_ms < 0 || ::poll(&one, 1, timeout_ms) <= 0) {
        return false;
    }
    char chunk[65536];
    const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got <= 0) {
        return false;
    }
    pending_.append(chunk, static_cast<size_t>(got));
    return true;
}

std::string raw_client::read_until_closed(int timeout_ms) {
    const int64_t end = now_ms() + timeout_ms;
    while (fill(static_cast<int>(end - now_ms()))) {
    }
    std::string all;
    // Includes bytes left over from earlier reads and empties the buffer. A time-out returns in
    // the same way as a close, so closed_within is the call that tells them apart.
    all.swap(pending_);
    return all;
}

std::string raw_client::read_head(int timeout_ms) {
    const int64_t end = now_ms() + timeout_ms;
    for (;;) {
        const size_t at = pending_.find("\r\n\r\n");
        if (at != std::string::npos) {
            std::string head = pending_.substr(0, at + 4);
            // Removes only the head, because the server may send its first frames in the same
            // segment; read_frame finds them in the buffer. On a time-out, bytes already received
            // stay there.
            pending_.erase(0, at + 4);
            return head;
        }
        if (!fill(static_cast<int>(end - now_ms()))) {
            return "";
        }
    }
}

// Parses from the start of the buffer and reads more until a whole frame is there, so a frame
// split over several segments needs no special care. The payload is taken straight after the
// length field, which fits the unmasked frames a server sends.
bool raw_client::read_frame(ws_frame *frame, int timeout_ms) {
    const int64_t end = now_ms() + timeout_ms;
    for (;;) {
        if (pending_.size() >= 2) {
            const uint8_t *bytes = reinterpret_cast<const uint8_t *>(pending_.data());
            size_t header = 2;
            // The low seven bits are the length itself up to 125; 126 and 127 say that the real
            // length follows in two or eight bytes.
            uint64_t length = bytes[1] & 0x7F;
            if (length == 126 && pending_.size() >= 4) {
                length = (uint64_t{bytes[2]} << 8) | bytes[3];
                header = 4;
            } else if (length == 127 && pending_.size() >= 10) {
                length = 0;
                for (int i = 0; i < 8; ++i) {
                    length = (length << 8) | bytes[2 + i];
                }
                header = 10;
            }
            // With a marker of 126 or 127 and too few bytes for the long length, header is still
            // 2; the marker must not be used as a length then, so the loop reads on.
            if ((bytes[1] & 0x7F) < 126 || header > 2) {
                // For a payload of 300 bytes the header is 4, so the frame is taken once 304 bytes
                // are there.
                if (pending_.size() >= header + length) {
                    frame->fin = (bytes[0] & 0x80) != 0;
                    frame->opcode = bytes[0] & 0x0F;
                    frame->payload = pending_.substr(header, length);
                    pending_.erase(0, header + length);
                    return true;
                }
            }
        }
        if (!fill(static_cast<int>(end - now_ms()))) {
            return false;
        }
    }
}

// Does its own poll and read because fill() returns false for a time-out and for a close alike. A
// read error such as a reset counts as closed, and data that arrives first is kept for later
// reads.
bool raw_client::closed_within(int timeout_ms) {
    const int64_t end = now_ms() + timeout_ms;
    for (;;) {
        pollfd one{fd_, POLLIN, 0};
        const int left = static_cast<int>(end - now_ms());
        if (left < 0 || ::poll(&one, 1, left) <= 0) {
            return false;
        }
        char chunk[4096];
        const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
        if (got <= 0) {
            return true;
        }
        pending_.append(chunk, static_cast<size_t>(got));
    }
}

node_peer::node_peer(const std::string &json) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) {
        return;
    }
    const std::string script = peers_dir() + "/ws_peer.js";
    pid_ = ::fork();
    // The child's standard output becomes the pipe. If node cannot be started, _exit ends the
    // child with 127 without running the test program's exit handlers.
    if (pid_ == 0) {
        ::dup2(pipe_fds[1], 1);
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        ::execlp("node", "node", script.c_str(), json.c_str(), static_cast<char *>(nullptr));
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    // The parent has closed its copy of the write end, so reading reports end of file when the
    // child is gone.
    out_ = pipe_fds[0];
}

node_peer::~node_peer() {
    // After wait() has collected the child, pid_ is -1, so no signal can go to a process that has
    // since received the same number.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) {
        ::close(out_);
    }
}

// Returns the line without its line break. A time-out, the end of the output and an empty line all
// give "". Text without a line break stays buffered for the next call.
std::string node_peer::line(int timeout_ms) {
    const int64_t end = now_ms() + timeout_ms;
    for (;;) {
        const size_t at = buffered_.find('\n');
        if (at != std::string::npos) {
            std::string one = buffered_.substr(0, at);
            buffered_.erase(0, at + 1);
            return one;
        }
        pollfd one{out_, POLLIN, 0};
        const int left = static_cast<int>(end - now_ms());
        if (out_ < 0 || left < 0 || ::poll(&one, 1, left) <= 0) {
            return "";
        }
        char chunk[4096];
        const ssize_t got = ::read(out_, chunk, sizeof chunk);
        if (got <= 0) {
            return "";
        }
        buffered_.append(chunk, static_cast<size_t>(got));
    }
}

std::string node_peer::line_with(const std::string &needle, int timeout_ms) {
    const int64_t end = now_ms() + timeout_ms;
    for (;;) {
        const int left = static_cast<int>(end - now_ms());
        if (left <= 0) {
            return "";
        }
        // Each line gets only the time that is left, so the limit covers the whole search. Lines
        // that do not match are used up, and an empty one ends the search.
        std::string one = line(left);
        if (one.empty() || one.find(needle) != std::string::npos) {
            return one;
        }
    }
}

int node_peer::wait(int timeout_ms) {
    const int64_t end = now_ms() + timeout_ms;
    while (pid_ > 0) {
        int status = 0;
        // Asks without blocking and before the deadline is checked, so a time-out of 0 still
        // notices a child that has already ended.
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // The child is collected now, so a second call returns -1. The same value stands for a
            // time-out and for a child ended by a signal.
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (now_ms() >= end) {
            return -1;
        }
        ::usleep(10000);
    }
    return -1;
}

bool node_ws_available() {
    // The folder check comes first, so no shell is started when the ws module is not installed.
    return std::filesystem::exists(peers_dir() + "/node_modules/ws/package.json") &&
           ::system("node --version >/dev/null 2>&1") == 0;
}

}  // namespace zt
