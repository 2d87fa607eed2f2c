// The stream over real loopback connections: each outcome an owner maps to its own message,
// plain and over TLS, with OpenSSL itself on the far side of a TLS connection (a certificate
// made here in memory).
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "net/net_connect.h"
#include "net/net_listen.h"
#include "net/net_stream.h"
#include "net/net_tls.h"
#include "runtime/platform/platform.h"

namespace {

// Deadlines are absolute times on the monotonic clock in nanoseconds, so in_ms(100) is now plus
// 100,000,000.
uint64_t in_ms(uint64_t ms) {
    return ov_platform_monotonic_time_ns() + ms * 1000000u;
}

// The second field, a limit in milliseconds on each single wait, stays 0 here, so only the
// deadline bounds the call. A deadline of 0 is one already past, not the absence of one, which is
// OV_NET_NO_DEADLINE. With first set, the stream waits before it tries the socket; with strict
// set, a passed deadline is reported before any bytes are moved.
ov_net_wait until(uint64_t deadline_ns, bool first = false, bool strict = false) {
    return ov_net_wait{deadline_ns, 0, first, strict};
}

// A connected loopback pair: `ours` non-blocking as the owners keep theirs, `theirs` blocking.
struct loopback {
    ov_socket ours = -1;
    ov_socket theirs = -1;

    loopback() {
        ov_net_listen_options options{};
        options.backlog = 1;
        ov_net_listener listener{};
        int error = 0;
        EXPECT_EQ(ov_net_listen(&options, &listener, &error), OV_NET_LISTENING);
        ov_net_connect_options connect{};
        connect.attempt_timeout_ms = 2000;
        ov_net_connect_result result{};
        // The kernel completes the connection from the listener's backlog, so this can finish
        // before accept is called and one thread is enough to build the pair.
        EXPECT_EQ(ov_net_connect("127.0.0.1", listener.port, &connect, &result), OV_NET_CONNECTED);
        ours = result.socket;
        EXPECT_TRUE(ov_socket_wait(listener.socket, true, false, 2000, nullptr) == 1);
        theirs = ov_net_accept(listener.socket, nullptr, nullptr, &error);
        // The accepted socket does not depend on the listener, which can go as soon as the pair
        // exists.
        ov_socket_close(listener.socket);
    }
    // A test that hands `ours` to a closing stream must set it to -1 before this runs; otherwise
    // the same descriptor number would be closed twice, and by then it might belong to something
    // else.
    ~loopback() {
        ov_socket_close(ours);
        ov_socket_close(theirs);
    }
    // The far side goes away with a reset instead of a close.
    void reset_theirs() {
        // Lingering switched on with a time of zero makes close drop the connection with a RST
        // instead of the usual FIN.
        const linger abort_close{1, 0};
        setsockopt(theirs, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
        ov_socket_close(theirs);
        theirs = -1;
    }
};

TEST(NetStream, PlainReadsTakeWhatArrivedAndSayHowTheyEnded) {
    loopback pair;
    // A null session makes this a plain stream that works on the socket directly.
    ov_net_stream stream{pair.ours, nullptr};
    char buffer[64];
    size_t got = 0;
    int detail = 0;
    // Nothing has arrived and no time is left: the read does not wait.
    EXPECT_EQ(ov_net_stream_read(&stream, buffer, sizeof buffer, until(0), &got, &detail),
              OV_NET_IO_TIMED_OUT);
    ASSERT_EQ(send(pair.theirs, "hello", 5, 0), 5);
    // A strict deadline that has passed leaves the bytes where they are.
    EXPECT_EQ(
        ov_net_stream_read(&stream, buffer, sizeof buffer, until(0, false, true), &got, &detail),
        OV_NET_IO_EXPIRED);
    // Reading all of "hello" here also proves that the expired read above consumed nothing.
    ASSERT_EQ(
        ov_net_stream_read(&stream, buffer, sizeof buffer, until(in_ms(2000), true), &got, &detail),
        OV_NET_IO_DONE);
    EXPECT_EQ(std::string(buffer, got), "hello");
    // Closing only the sending half delivers a FIN, which the next read reports as the end with
    // zero bytes.
    shutdown(pair.theirs, SHUT_WR);
    EXPECT_EQ(ov_net_stream_read(&stream, buffer, sizeof buffer, until(in_ms(2000)), &got, &detail),
              OV_NET_IO_END);
    EXPECT_EQ(got, 0u);
}

TEST(NetStream, AResetIsTheWaitsFailureWhenWaitingComesFirstElseTheSockets) {
    for (bool first : {true, false}) {
        loopback pair;
        pair.reset_theirs();
        ov_net_stream stream{pair.ours, nullptr};
        char buffer[16];
        size_t got = 0;
        int detail = 0;
        // The same reset surfaces at a different step: waiting first, the wait finds the error on
        // the socket; otherwise the read itself fails. Both give the same errno in detail, so only
        // the outcome tells them apart.
        EXPECT_EQ(ov_net_stream_read(&stream, buffer, sizeof buffer, until(in_ms(2000), first),
                                     &got, &detail),
                  first ? OV_NET_IO_WAIT_FAILED : OV_NET_IO_SOCKET_FAILED);
        EXPECT_EQ(detail, ECONNRESET);
    }
}

TEST(NetStream, WritesRunOutOfTimeOrFailOnAClosedPeer) {
    loopback pair;
    ov_net_stream stream{pair.ours, nullptr};
    // More than loopback's buffers take, however far they grow.
    const int small = 16384;
    setsockopt(pair.ours, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    // 32 << 20 is 33,554,432 bytes, 32 MiB.
    const std::string block(32 << 20, 'x');
    int detail = 0;
    // A peer that never reads: the buffers fill and the wait runs out, whatever bounds it.
    EXPECT_EQ(ov_net_stream_write(&stream, block.data(), block.size(), until(in_ms(100)), &detail),
              OV_NET_IO_TIMED_OUT);
    // No overall deadline, but each single wait may last 50 ms at most, so a peer that makes no
    // progress still ends the write.
    const ov_net_wait each{OV_NET_NO_DEADLINE, 50, false, false};
    EXPECT_EQ(ov_net_stream_write(&stream, block.data(), block.size(), each, &detail),
              OV_NET_IO_TIMED_OUT);
    // The buffers are still full, yet the outcome is EXPIRED and not TIMED_OUT, because a strict
    // deadline is checked before the write is tried.
    EXPECT_EQ(ov_net_stream_write(&stream, "x", 1, until(0, false, true), &detail),
              OV_NET_IO_EXPIRED);
    pair.reset_theirs();
    EXPECT_EQ(ov_net_stream_write(&stream, "x", 1, until(in_ms(2000)), &detail),
              OV_NET_IO_SOCKET_FAILED);
    // Linux reports a pending reset on a socket once; after that, sending on the dead connection
    // gives EPIPE. Which one the write meets depends on what has already taken the error.
    EXPECT_TRUE(detail == ECONNRESET || detail == EPIPE) << detail;
}

TEST(NetStream, AWaitForInputEndsAtDataAWakeOrItsTime) {
    loopback pair;
    ov_net_stream stream{pair.ours, nullptr};
    const int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ASSERT_GE(wake, 0);
    // Starts out true so that the first check shows the call clears it when nothing woke it.
    bool woken = true;
    int error = 0;
    EXPECT_EQ(ov_net_stream_wait_readable(&stream, wake, 0, &woken, &error), 0);
    EXPECT_FALSE(woken);
    const uint64_t one = 1;
    // An eventfd takes writes of exactly 8 bytes and adds the value to its counter, which makes
    // the descriptor readable.
    ASSERT_EQ(write(wake, &one, sizeof one), 8);
    // A wake returns 0 just as running out of time does; only woken tells the two apart.
    EXPECT_EQ(ov_net_stream_wait_readable(&stream, wake, 2000, &woken, &error), 0);
    EXPECT_TRUE(woken);
    ASSERT_EQ(send(pair.theirs, "x", 1, 0), 1);
    // Passing -1 waits without a wake descriptor, so the eventfd signalled above cannot end this
    // wait.
    EXPECT_EQ(ov_net_stream_wait_readable(&stream, -1, 2000, &woken, &error), 1);
    EXPECT_FALSE(woken);
    // A hang-up counts as something to read: the read that follows says what it was.
    pair.reset_theirs();
    EXPECT_EQ(ov_net_stream_wait_readable(&stream, -1, 2000, &woken, &error), 1);
    close(wake);
}

TEST(NetStream, ALingeringCloseDrainsWhatThePeerStillSends) {
    loopback pair;
    ov_net_stream stream{pair.ours, nullptr};
    // These bytes stay unread on our side. Linux answers a plain close over unread data with a
    // reset, which would make the peer's recv fail instead of returning 0.
    ASSERT_EQ(send(pair.theirs, "unread", 6, 0), 6);
    // The peer needs its own thread because the lingering close blocks until the far side ends its
    // sending or the deadline passes.
    std::thread peer([&] {
        // The far side sees the end of our sending, then closes: the drain ends there.
        char byte;
        EXPECT_EQ(recv(pair.theirs, &byte, 1, 0), 0);
        shutdown(pair.theirs, SHUT_WR);
    });
    ov_net_stream_close_lingering(&stream, false, in_ms(2000));
    peer.join();
    EXPECT_EQ(stream.socket, -1);
    // The stream has closed this descriptor, so the pair must forget it before its destructor
    // runs.
    pair.ours = -1;
}

// ---- TLS, with OpenSSL's own server on the far side ----

// A self-signed certificate for "localhost", made once.
struct server_identity {
    SSL_CTX *context = nullptr;

    server_identity() {
        EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
        X509 *certificate = X509_new();
        ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
        // Valid from a minute ago to an hour ahead, which leaves some slack for the start time.
        X509_gmtime_adj(X509_getm_notBefore(certificate), -60);
        X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
        X509_set_pubkey(certificate, key);
        X509_NAME *name = X509_get_subject_name(certificate);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>("localhost"), -1, -1, 0);
        // Issuer and subject are the same name, which makes the certificate self-signed. Signing
        // comes last because the signature covers every field set before it.
        X509_set_issuer_name(certificate, name);
        X509_sign(certificate, key, EVP_sha256());
        context = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(context, certificate);
        SSL_CTX_use_PrivateKey(context, key);
        // The context holds its own references to the certificate and key, so the local ones can
        // be released.
        X509_free(certificate);
        EVP_PKEY_free(key);
    }
    ~server_identity() { SSL_CTX_free(context); }
};

const server_identity &identity() {
    // Built on the first call, which happens on a server thread; C++ guarantees that a local
    // static is initialised once even if threads race to it.
    static const server_identity made;
    return made;
}

// A client context that trusts anything: these tests are about the stream, not trust.
SSL_CTX *client_context() {
    ov_net_tls_options options{};
    SSL_CTX *context = nullptr;
    EXPECT_EQ(ov_net_tls_context(&options, &context), OV_NET_TLS_OK);
    return context;
}

SSL *client_session(SSL_CTX *context, ov_socket socket) {
    ov_net_tls_peer peer{};
    peer.server_name = "localhost";
    SSL *session = nullptr;
    EXPECT_EQ(ov_net_tls_client_session(context, socket, &peer, &session), OV_NET_TLS_OK);
    return session;
}

TEST(NetStream, TlsCarriesBytesBothWaysAndEndsCleanOrUnclean) {
    for (bool clean : {true, false}) {
        loopback pair;
        SSL_CTX *context = client_context();
        ov_net_stream stream{pair.ours, client_session(context, pair.ours)};
        // Both ends must take turns during the handshake, so the server runs on its own thread
        // over the blocking socket. A failed ASSERT in this lambda leaves only the lambda, not the
        // test.
        std::thread server([&] {
            SSL *session = SSL_new(identity().context);
            SSL_set_fd(session, pair.theirs);
            ASSERT_EQ(SSL_accept(session), 1);
            char buffer[16];
            ASSERT_EQ(SSL_read(session, buffer, sizeof buffer), 4);
            EXPECT_EQ(std::string(buffer, 4), "ping");
            ASSERT_EQ(SSL_write(session, "pong", 4), 4);
            // SSL_shutdown sends the close_notify alert. Without it the client sees just the FIN
            // below, which could equally be a truncated stream, and so reports an unclean end.
            if (clean) {
                SSL_shutdown(session);
            }
            SSL_free(session);
            // SSL_free leaves a socket set with SSL_set_fd open, so it can still be shut down here
            // to send the FIN.
            shutdown(pair.theirs, SHUT_WR);
        });
        int detail = 0;
        ASSERT_EQ(ov_net_stream_handshake(&stream, true, until(in_ms(5000)), &detail),
                  OV_NET_IO_DONE);
        ASSERT_EQ(ov_net_stream_write(&stream, "ping", 4, until(in_ms(5000)), &detail),
                  OV_NET_IO_DONE);
        char buffer[16];
        size_t got = 0;
        ASSERT_EQ(ov_net_stream_read(&stream, buffer, sizeof buffer, until(in_ms(5000), true), &got,
                                     &detail),
                  OV_NET_IO_DONE);
        EXPECT_EQ(std::string(buffer, got), "pong");
        EXPECT_EQ(
            ov_net_stream_read(&stream, buffer, sizeof buffer, until(in_ms(5000)), &got, &detail),
            clean ? OV_NET_IO_END : OV_NET_IO_UNCLEAN_END);
        server.join();
        ov_net_stream_close(&stream, clean);
        SSL_CTX_free(context);
        pair.ours = -1;
    }
}

TEST(NetStream, TlsHandshakeRunsOutOfTimeOrFailsOnAPlainPeer) {
    {
        // A peer that never answers: each wait is bounded, with or without a deadline.
        loopback pair;
        SSL_CTX *context = client_context();
        ov_net_stream stream{pair.ours, client_session(context, pair.ours)};
        int detail = 0;
        const ov_net_wait each{OV_NET_NO_DEADLINE, 50, false, false};
        EXPECT_EQ(ov_net_stream_handshake(&stream, true, each, &detail), OV_NET_IO_TIMED_OUT);
        // The same session is tried again after its first time-out, now bounded by a deadline
        // instead of a limit on each wait.
        EXPECT_EQ(ov_net_stream_handshake(&stream, true, until(in_ms(50)), &detail),
                  OV_NET_IO_TIMED_OUT);
        ov_net_stream_close(&stream, false);
        SSL_CTX_free(context);
        pair.ours = -1;
    }
    {
        loopback pair;
        SSL_CTX *context = client_context();
        ov_net_stream stream{pair.ours, client_session(context, pair.ours)};
        const char answer[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
        // The plain answer is sent before the handshake starts, without the literal's NUL. The
        // client then finds "HTTP" where a TLS record header belongs, and OpenSSL reports a
        // protocol error long before the 5 seconds are up.
        ASSERT_EQ(send(pair.theirs, answer, sizeof answer - 1, 0),
                  static_cast<ssize_t>(sizeof answer - 1));
        int detail = 0;
        EXPECT_EQ(ov_net_stream_handshake(&stream, true, until(in_ms(5000)), &detail),
                  OV_NET_IO_TLS_FAILED);
        EXPECT_EQ(detail, SSL_ERROR_SSL);
        ov_net_stream_close(&stream, false);
        SSL_CTX_free(context);
        pair.ours = -1;
    }
}

}  // namespace
