/*
 * Exercises a web host from outside with hand-made HTTP and WebSocket bytes, and keeps it running
 * by polling it on a thread. A client connects in its constructor; upgrade then turns the
 * connection into a WebSocket, after which frames are sent and read. Heads and frames are read
 * through read_exact, which takes bytes from pending_ before it turns to the socket. A host_driver
 * uses the host pointer on its own thread, so it must be stopped before the host is destroyed.
 */
#include "web/support/web_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace web_test {

// Reports no error: after a failure socket_ is negative, and the caller has to ask whether the
// client is connected.
raw_client::raw_client(uint16_t port, const char *source, int receive_buffer) {
    socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket_ < 0)
        return;
    // Set before connecting, because TCP settles the window scaling during the handshake. Zero
    // keeps the system's default size.
    if (receive_buffer != 0)
        ::setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    if (source != nullptr) {
        // Binding picks the address the host sees as the peer, for example 127.0.0.2. The port
        // stays zero, so the system chooses a free one.
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, source, &local.sin_addr);
        if (::bind(socket_, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
            ::close(socket_);
            // Keeps the destructor from closing the same number again, which by then may belong to
            // another descriptor.
            socket_ = -1;
            return;
        }
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(socket_);
        socket_ = -1;
    }
}

// Each attempt needs a new client, because a failed constructor has already closed its socket. The
// deadline is checked after the attempt, so even a timeout of zero tries once. The result is NULL
// when time runs out.
std::unique_ptr<raw_client> connect_when_listening(uint16_t port, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        auto client = std::make_unique<raw_client>(port);
        if (client->connected() || std::chrono::steady_clock::now() >= deadline)
            return client->connected() ? std::move(client) : nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

raw_client::~raw_client() {
    if (socket_ >= 0)
        ::close(socket_);
}

// The kernel may take only part of the bytes, so the rest is offered again until all are sent. An
// empty string succeeds without a call.
bool raw_client::send(const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // Without MSG_NOSIGNAL, writing to a connection the host has closed would raise SIGPIPE
        // and end the test process; with it the call just fails.
        ssize_t n = ::send(socket_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// True means that recv will not block, which also holds when the peer has closed the connection. A
// timeout and a poll error both give false.
bool raw_client::wait_readable(int timeout_ms) {
    pollfd wait{socket_, POLLIN, 0};
    return ::poll(&wait, 1, timeout_ms) > 0;
}

// Collects until the peer closes or the time is up, and the result does not tell which. On a
// connection that stays open this takes the full timeout.
std::string raw_client::read_all(int timeout_ms) {
    std::string out = pending_;
    pending_.clear();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    char buffer[8192];
    while (std::chrono::steady_clock::now() < deadline) {
        // The remaining time is worked out anew each round, so the timeout covers the whole read.
        // The deadline can pass between the loop test and this line, and a negative value would
        // make poll wait forever, hence the zero below.
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        deadline - std::chrono::steady_clock::now())
                                        .count());
        if (!wait_readable(left > 0 ? left : 0))
            break;
        ssize_t n = ::recv(socket_, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        out.append(buffer, static_cast<size_t>(n));
    }
    return out;
}

// True only when the connection ends without a single byte before it. Leftover bytes or a
// connection still open at the timeout give false. If data does arrive, one byte of it is
// consumed, so don't go on reading frames after a false result.
bool raw_client::closed_silently(int timeout_ms) {
    if (!pending_.empty() || !wait_readable(timeout_ms))
        return false;
    char byte;
    return ::recv(socket_, &byte, 1, 0) <= 0;
}

// Reads one byte at a time so that it stops exactly after the blank line; a frame sent right
// behind the head stays in the socket for read_frame. On failure the part read so far is returned.
// The timeout applies to each byte, not to the whole head.
std::string raw_client::read_head(int timeout_ms) {
    std::string out;
    char byte;
    while (out.size() < 4 || out.compare(out.size() - 4, 4, "\r\n\r\n") != 0) {
        if (!read_exact(&byte, 1, timeout_ms))
            return out;
        out.push_back(byte);
    }
    return out;
}

// The timeout starts again with every wait, so a slow peer can stretch the total. After a failure
// the bytes already taken are not put back.
bool raw_client::read_exact(void *out, size_t length, int timeout_ms) {
    auto *at = static_cast<char *>(out);
    while (length > 0) {
        if (!pending_.empty()) {
            size_t n = std::min(length, pending_.size());
            std::memcpy(at, pending_.data(), n);
            pending_.erase(0, n);
            at += n;
            length -= n;
            continue;
        }
        if (!wait_readable(timeout_ms))
            return false;
        ssize_t n = ::recv(socket_, at, length, 0);
        if (n <= 0)
            return false;
        at += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Builds a final, masked frame, as a client has to send it. Opcode 1 gives 0x81 as the first byte.
std::string raw_client::frame(uint8_t opcode, const std::string &payload) {
    std::string out;
    out.push_back(static_cast<char>(0x80 | opcode));
    const uint64_t length = payload.size();
    // The shortest length form is chosen. A payload of 5 bytes gives 0x85; 300 bytes give 0xFE,
    // 0x01, 0x2C; above 65535 eight length bytes follow, the highest first.
    if (length <= 125) {
        out.push_back(static_cast<char>(0x80 | length));
    } else if (length <= 65535) {
        out.push_back(static_cast<char>(0x80 | 126));
        out.push_back(static_cast<char>(length >> 8));
        out.push_back(static_cast<char>(length));
    } else {
        out.push_back(static_cast<char>(0x80 | 127));
        for (int i = 7; i >= 0; --i)
            out.push_back(static_cast<char>(length >> (8 * i)));
    }
    // A fixed key makes the same payload give the same bytes on each run.
    const uint8_t key[4] = {0x37, 0xfa, 0x21, 0x3d};
    out.append(reinterpret_cast<const char *>(key), 4);
    // The key repeats every four bytes, so payload byte 4 uses key[0] again. The letter H, 0x48,
    // becomes 0x7F at position 0.
    for (size_t i = 0; i < payload.size(); ++i)
        out.push_back(static_cast<char>(payload[i] ^ key[i & 3]));
    return out;
}

// Starts from a correct frame and then bends it, so that tests can also send frames that break the
// protocol.
bool raw_client::send_frame(uint8_t opcode, const std::string &payload, bool fin, bool mask,
                            uint8_t rsv) {
    std::string bytes = frame(opcode, payload);
    if (!fin)
        bytes[0] = static_cast<char>(bytes[0] & 0x7F);
    // The bits are used in place, without a shift: rsv 0x40 turns 0x81 into 0xC1.
    bytes[0] = static_cast<char>(bytes[0] | rsv);
    if (!mask) {
        // The same frame without mask bit and key: the payload goes out as it is.
        size_t header = payload.size() <= 125 ? 2 : (payload.size() <= 65535 ? 4 : 10);
        // The header length leaves out the four key bytes, so the cut drops them together with the
        // masked payload. For 5 bytes of payload, 2 of 11 bytes are kept and the plain 5 are
        // added.
        std::string plain = bytes.substr(0, header);
        plain[1] = static_cast<char>(plain[1] & 0x7F);
        plain += payload;
        bytes = plain;
    }
    return send(bytes);
}

// The final flag and the reserved bits are dropped, so each fragment of a message comes back as a
// frame of its own. No key is read, which fits a server's unmasked frames.
bool raw_client::read_frame(uint8_t *opcode, std::string *payload, int timeout_ms) {
    uint8_t head[2];
    if (!read_exact(head, 2, timeout_ms))
        return false;
    *opcode = head[0] & 0x0F;
    uint64_t length = head[1] & 0x7F;
    if (length == 126) {
        uint8_t extended[2];
        if (!read_exact(extended, 2, timeout_ms))
            return false;
        // The bytes arrive highest first: 0x01 and 0x2C give 300.
        length = (uint64_t{extended[0]} << 8) | extended[1];
    } else if (length == 127) {
        uint8_t extended[8];
        if (!read_exact(extended, 8, timeout_ms))
            return false;
        length = 0;
        for (uint8_t byte : extended)
            length = (length << 8) | byte;
    }
    // The string gets its full size first because read_exact writes straight into it. After a
    // failed read it may hold only part of the payload, with zeros behind it.
    payload->assign(length, '\0');
    return length == 0 || read_exact(payload->data(), length, timeout_ms);
}

// The port only goes into the Host and Origin headers; the connection was made in the constructor.
// Success means status 101, and the accept key in the answer is not compared.
bool raw_client::upgrade(const std::string &token, uint16_t port, int timeout_ms) {
    const std::string origin = "Origin: http://127.0.0.1:" + std::to_string(port) + "\r\n";
    if (!send(get_request("/" + token + "/__zarno/ws", port,
                          "Upgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                          "Sec-WebSocket-Version: 13\r\n" +
                              origin)))
        return false;
    std::string head = read_head(timeout_ms);
    return head.rfind("HTTP/1.1 101 ", 0) == 0;
}

// Each header line in extra must end with its own line break; the one added last is the blank line
// that closes the head.
std::string get_request(const std::string &target, uint16_t port, const std::string &extra) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
           extra + "\r\n";
}

host_driver::host_driver(ov_web_host *host) : host_(host) {
    // The thread keeps the address of this object, so the driver must stay in place until the
    // thread is joined. The error object belongs to the thread alone.
    thread_ = std::thread([this] {
        ov_web_error error;
        ov_web_error_init(&error);
        while (!quit_ && ov_web_host_is_running(host_)) {
            uint32_t status = ov_web_host_poll(host_, 20, &error);
            // The first failing status ends the loop and is kept. A loop that ends through quit_
            // or a stopped host leaves status_ untouched.
            if (status != OV_WEB_OK) {
                status_ = status;
                break;
            }
        }
        ov_web_error_free(&error);
        ended_ = true;
    });
}

host_driver::~host_driver() {
    stop();
}

// The loop looks at quit_ between two polls, so this waits for the current one to return. The
// joinable test allows a second call, which the destructor makes after an explicit stop.
void host_driver::stop() {
    quit_ = true;
    if (thread_.joinable())
        thread_.join();
}

// Waits for the loop to end by itself and does not ask it to. On false the thread is still
// running.
bool host_driver::wait_stopped(int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!ended_) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

namespace {

bool test_assets(void *, const char *path, ov_web_asset *asset) {
    // Static, because the asset only points at the bytes and they must outlive this call.
    static const char kIndex[] = "<p>hi</p>";
    if (std::strcmp(path, "index.html") == 0) {
        asset->data = reinterpret_cast<const uint8_t *>(kIndex);
        // Without the terminating NUL: 9 bytes.
        asset->length = sizeof kIndex - 1;
        return true;
    }
    // Found, but nothing is filled in: the asset keeps what the caller put there.
    if (std::strcmp(path, "empty.txt") == 0)
        return true;
    if (std::strcmp(path, "typed") == 0) {
        asset->data = reinterpret_cast<const uint8_t *>(kIndex);
        asset->length = sizeof kIndex - 1;
        // Only this path names its own content type and asks for caching, so the other answers
        // show what the host does without them.
        asset->content_type = "text/x-own";
        asset->cacheable = 1;
        return true;
    }
    return false;
}

}  // namespace

test_host::test_host(ov_web_config *config, ov_web_message_handler handler, void *user_data,
                     const char *name) {
    ov_web_config quiet = quiet_config();
    ov_web_error error;
    ov_web_error_init(&error);
    host = ov_web_host_create(config != nullptr ? config : &quiet, name, "index.html", test_assets,
                              handler, user_data, &error);
    // A host that cannot be started is destroyed at once, so a NULL host stands for either
    // failure. The error text is freed unread; tests check the pointer.
    if (host != nullptr && ov_web_host_start(host, &error) != OV_WEB_OK) {
        ov_web_host_destroy(host);
        host = nullptr;
    }
    ov_web_error_free(&error);
}

test_host::~test_host() {
    ov_web_host_destroy(host);
}

// Starts from the defaults and turns off the browser and the printed address, which a test run has
// no use for.
ov_web_config quiet_config() {
    ov_web_config config;
    ov_web_config_init(&config);
    config.open_browser = 0;
    config.print_url = 0;
    return config;
}

uint32_t echo_handler(void *, const char *message, uint64_t length, char **reply,
                      uint64_t *reply_length, ov_web_error *error) {
    // The message is counted and need not end with a NUL, so the length is compared first. This
    // one word lets a test take the error path.
    if (length == 4 && std::memcmp(message, "fail", 4) == 0) {
        ov_web_internal_error_set(error, OV_WEB_BRIDGE_ERROR, "OVW8009", "refused");
        return OV_WEB_BRIDGE_ERROR;
    }
    std::string text = "echo:" + std::string(message, length);
    *reply = static_cast<char *>(std::malloc(text.size() + 1));
    // The terminator is copied too but not counted in the reply length: ab gives echo:ab with
    // length 7 in 8 allocated bytes. The buffer passes to the caller, so it is not freed here.
    std::memcpy(*reply, text.c_str(), text.size() + 1);
    *reply_length = text.size();
    return OV_WEB_OK;
}

}  // namespace web_test
