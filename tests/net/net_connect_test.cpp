// Connecting and listening on loopback with real sockets: the outcomes each owner maps to its
// own messages (connected, refused, out of time, not resolved, not bound) and the resolver hook.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "net/net_connect.h"
#include "net/net_listen.h"
#include "runtime/platform/platform.h"

namespace {

// Address and port stay zeroed, which gives a loopback listener on a port picked by the system and
// reported in the result. EXPECT is used because ASSERT cannot return from a function that yields
// a value.
ov_net_listener listen_loopback(int backlog) {
    ov_net_listen_options options{};
    options.backlog = backlog;
    ov_net_listener listener{};
    int error = 0;
    EXPECT_EQ(ov_net_listen(&options, &listener, &error), OV_NET_LISTENING) << error;
    return listener;
}

// A port nothing listens on: bound once, then closed.
uint16_t closed_port() {
    ov_net_listener listener = listen_loopback(1);
    ov_socket_close(listener.socket);
    return listener.port;
}

// Counts released lists, not entries: one call to free_addresses adds one however long the list
// is.
int g_released = 0;
// Ports for the first and second address. They are global because the resolver's signature has no
// context pointer to pass them through.
uint16_t g_ports[2];

// Two loopback addresses in the order the test wants, as a resolver would hand them out.
int two_addresses(const char *, const char *, const addrinfo *, addrinfo **out) {
    addrinfo *first = nullptr;
    // Each entry is put in front of the previous one, so counting down from 1 leaves g_ports[0] at
    // the head and g_ports[1] behind it. Host and service are ignored.
    for (int i = 1; i >= 0; --i) {
        auto *entry = new addrinfo{};
        auto *address = new sockaddr_in{};
        address->sin_family = AF_INET;
        address->sin_port = htons(g_ports[i]);
        address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        entry->ai_family = AF_INET;
        entry->ai_socktype = SOCK_STREAM;
        entry->ai_addr = reinterpret_cast<sockaddr *>(address);
        entry->ai_addrlen = sizeof *address;
        entry->ai_next = first;
        first = entry;
    }
    *out = first;
    return 0;
}

// The counterpart of two_addresses. Its nodes come from `new`, so freeaddrinfo must not be used on
// them, and each address is deleted as the sockaddr_in it was allocated as.
void free_addresses(addrinfo *list) {
    while (list != nullptr) {
        // Read before the entry is deleted, because the link lives inside it.
        addrinfo *next = list->ai_next;
        delete reinterpret_cast<sockaddr_in *>(list->ai_addr);
        delete list;
        list = next;
    }
    ++g_released;
}

int no_such_host(const char *, const char *, const addrinfo *, addrinfo **) {
    return EAI_NONAME;
}

}  // namespace

TEST(NetConnect, ConnectsAcceptsAndHandsTheSocketBackAsAsked) {
    ov_net_listener listener = listen_loopback(4);
    ASSERT_GE(listener.socket, 0);
    ASSERT_NE(listener.port, 0);
    for (bool blocking : {false, true}) {
        ov_net_connect_options options{};
        options.attempt_timeout_ms = 2000;
        options.blocking = blocking;
        options.io_timeout_ms = 500;
        ov_net_connect_result result{};
        ASSERT_EQ(ov_net_connect("127.0.0.1", listener.port, &options, &result), OV_NET_CONNECTED);
        // `blocking` decides the mode of the socket handed back: O_NONBLOCK is clear when true and
        // set when false.
        EXPECT_EQ((fcntl(result.socket, F_GETFL) & O_NONBLOCK) == 0, blocking);
        EXPECT_NE(fcntl(result.socket, F_GETFD) & FD_CLOEXEC, 0);
        sockaddr_storage peer{};
        socklen_t length = 0;
        int error = 0;
        ov_socket accepted = -1;
        // The listener does not block, so accept may find nothing yet. Would-block is the one
        // error tolerated, followed by a wait on the listener, for at most 200 tries.
        for (int i = 0; i < 200 && accepted < 0; ++i) {
            accepted = ov_net_accept(listener.socket, &peer, &length, &error);
            if (accepted < 0) {
                ASSERT_TRUE(ov_socket_error_would_block(error)) << error;
                (void)ov_socket_wait(listener.socket, true, false, 10, nullptr);
            }
        }
        ASSERT_GE(accepted, 0);
        EXPECT_TRUE(ov_net_peer_is_ipv4_loopback(&peer));
        // The length is that of the IPv4 address, not of the larger sockaddr_storage it was
        // written into.
        EXPECT_EQ(length, sizeof(sockaddr_in));
        ov_socket_close(accepted);
        ov_socket_close(result.socket);
    }
    sockaddr_storage peer{};
    int error = 0;
    // Both connections have been accepted, so the queue is empty and accept reports would-block
    // instead of hanging.
    EXPECT_LT(ov_net_accept(listener.socket, &peer, nullptr, &error), 0);
    EXPECT_TRUE(ov_socket_error_would_block(error));
    ov_socket_close(listener.socket);
}

TEST(NetConnect, ReportsRefusedUnresolvedAndOutOfTime) {
    ov_net_connect_options options{};
    options.attempt_timeout_ms = 2000;
    ov_net_connect_result result{};
    EXPECT_EQ(ov_net_connect("127.0.0.1", closed_port(), &options, &result), OV_NET_CONNECT_FAILED);
    // `error` depends on the outcome: an errno value after a failed connect, an EAI_ code after a
    // failed resolution.
    EXPECT_EQ(result.error, ECONNREFUSED);
    EXPECT_EQ(result.socket, -1);

    // The hook stands in for the system resolver, so the result does not depend on the machine's
    // DNS.
    options.resolve = no_such_host;
    EXPECT_EQ(ov_net_connect("example.invalid", 80, &options, &result), OV_NET_RESOLVE_FAILED);
    EXPECT_EQ(result.error, EAI_NONAME);

    // A deadline already past ends the attempt before any address is tried.
    options.resolve = nullptr;
    // A point in time, not a duration. The port would otherwise be refused as above, so
    // OV_NET_TIMED_OUT shows that the deadline takes precedence.
    options.deadline_ms = 1;
    EXPECT_EQ(ov_net_connect("127.0.0.1", closed_port(), &options, &result), OV_NET_TIMED_OUT);
    EXPECT_EQ(result.socket, -1);
}

TEST(NetConnect, TriesTheResolverAddressesInOrderAndReleasesThem) {
    ov_net_listener listener = listen_loopback(4);
    // The first address refuses and the second listens, so connecting at all requires moving on
    // after a failure.
    g_ports[0] = closed_port();
    g_ports[1] = listener.port;
    g_released = 0;
    int seen = 0;
    ov_net_connect_options options{};
    options.attempt_timeout_ms = 2000;
    options.resolve = two_addresses;
    options.release = free_addresses;
    options.on_socket = [](void *context, ov_socket) { ++*static_cast<int *>(context); };
    options.context = &seen;
    ov_net_connect_result result{};
    // Host and port are placeholders, as two_addresses supplies its own ports.
    ASSERT_EQ(ov_net_connect("any", 1, &options, &result), OV_NET_CONNECTED);
    EXPECT_EQ(g_released, 1);
    EXPECT_EQ(seen, 3);  // the refused socket, its -1, the connected one
    ov_socket_close(result.socket);

    // Asked to stop after the first failure, the second address is not tried.
    options.stop = [](void *) { return true; };
    seen = 0;
    EXPECT_EQ(ov_net_connect("any", 1, &options, &result), OV_NET_CONNECT_FAILED);
    EXPECT_EQ(result.error, ECONNREFUSED);
    // The refused socket and its -1, without the third call that the second address caused before.
    EXPECT_EQ(seen, 2);
    // `seen` was reset but g_released was not, so 2 means one release per connect, on failure as
    // on success.
    EXPECT_EQ(g_released, 2);
    ov_socket_close(listener.socket);
}

TEST(NetListen, ReportsTheStepThatFailed) {
    // Stays open until the end of the test, so that its port remains in use for the bind below.
    ov_net_listener taken = listen_loopback(1);
    ov_net_listen_options options{};
    options.port = taken.port;
    options.backlog = 1;
    ov_net_listener listener{};
    int error = 0;
    EXPECT_EQ(ov_net_listen(&options, &listener, &error), OV_NET_LISTEN_BIND_FAILED);
    EXPECT_EQ(error, EADDRINUSE);
    EXPECT_EQ(listener.socket, -1);

    // The port is still the taken one, but resolution comes before bind, so the outcome is now the
    // resolver's.
    options.address = "no such host.invalid";
    EXPECT_EQ(ov_net_listen(&options, &listener, &error), OV_NET_LISTEN_RESOLVE_FAILED);
    // Checked for nonzero alone, since resolvers may report different codes for such a name.
    EXPECT_NE(error, 0);

    // A named address resolved as a passive one, a port of the system's choosing.
    options.address = "127.0.0.1";
    options.port = 0;
    options.reuse_address = true;
    ASSERT_EQ(ov_net_listen(&options, &listener, &error), OV_NET_LISTENING);
    EXPECT_NE(listener.port, 0);
    // Listeners come back non-blocking without asking, which the accept loop above relies on.
    EXPECT_NE(fcntl(listener.socket, F_GETFL) & O_NONBLOCK, 0);
    ov_socket_close(listener.socket);
    ov_socket_close(taken.socket);
}
