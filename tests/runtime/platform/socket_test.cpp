// The socket layer: readiness waits on socket pairs, options, send and receive,
// random bytes, error texts and the one-time set-up.
#include "runtime/platform/socket.h"
#include "runtime/platform/platform.h"

#include <fcntl.h>
#include <netdb.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

// The waits take milliseconds while the monotonic clock counts nanoseconds, so a 40 ms bound is
// written as 40 * ms_ns, which is 40,000,000.
const uint64_t ms_ns = 1000000;

// Owns both ends of a connected stream pair and closes them when it goes out of scope. Keep it a
// local and do not copy it, since each copy would close the same two descriptors.
struct socket_pair {
    int ends[2] = {-1, -1};
    // A fatal ASSERT cannot be used here, because it returns from the enclosing function and a
    // constructor does not allow that form of return. If the call fails, the ends keep their -1.
    socket_pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0); }
    ~socket_pair() {
        ov_socket_close(ends[0]);
        ov_socket_close(ends[1]);
    }
    void close_peer() {
        ov_socket_close(ends[1]);
        // The destructor closes ends[1] again. Without the -1 it would use the old number, which
        // may have been given to another descriptor by then.
        ends[1] = -1;
    }
};

TEST(SocketWait, RefusesMissingSocketOrInterest) {
    socket_pair pair;
    // Two negative sockets with a valid interest, then an open socket with no interest at all.
    // Each fault alone has to be enough for a refusal.
    struct {
        ov_socket socket;
        bool read, write;
    } cases[] = {{-1, true, false}, {-7, true, true}, {pair.ends[0], false, false}};
    for (const auto &c : cases) {
        // Both places are cleared for each case, so an EINVAL found in either was put there by
        // this call and not left over from the case before.
        int error = 0;
        errno = 0;
        EXPECT_EQ(ov_socket_wait(c.socket, c.read, c.write, 1000, &error), -1);
        EXPECT_EQ(error, EINVAL);
        EXPECT_EQ(errno, EINVAL);
    }
}

// The wait returns 1 for ready, 0 for a time-out and -1 for a failure. Each block opens its own
// pair, so a closed peer or unread data in one cannot affect the next.
TEST(SocketWait, TimeOutReadyResetAndClosed) {
    int error = -1;
    {
        socket_pair pair;
        // Nothing has been sent, so a time-out of 0 just looks once and returns. The -1 that error
        // starts with must become 0, which shows that a time-out also writes the error.
        EXPECT_EQ(ov_socket_wait(pair.ends[0], true, false, 0, &error), 0);
        EXPECT_EQ(error, 0);
        uint64_t start = ov_platform_monotonic_time_ns();
        EXPECT_EQ(ov_socket_wait(pair.ends[0], true, false, 40, &error), 0);
        EXPECT_GE(ov_platform_monotonic_time_ns() - start, 40 * ms_ns);

        // A fresh pair has an empty send buffer, so waiting to write succeeds at once although
        // there is still nothing to read.
        EXPECT_EQ(ov_socket_wait(pair.ends[0], false, true, 1000, &error), 1);  // writable
        ASSERT_EQ(ov_socket_send(pair.ends[1], "x", 1), 1);
        EXPECT_EQ(ov_socket_wait(pair.ends[0], true, false, 1000, &error), 1);  // readable
        EXPECT_EQ(error, 0);
    }
    {
        // Peer gone while our data sat unread in its queue: a reset.
        socket_pair pair;
        // The bytes must be queued before the peer closes. Linux then marks this end with
        // ECONNRESET, whereas a close with an empty queue leaves no pending error, which is the
        // case of the next block.
        ASSERT_EQ(ov_socket_send(pair.ends[0], "unread", 6), 6);
        pair.close_peer();
        errno = 0;
        EXPECT_EQ(ov_socket_wait(pair.ends[0], true, false, 1000, &error), -1);
        EXPECT_EQ(error, ECONNRESET);
        EXPECT_EQ(errno, ECONNRESET);
    }
    {
        // Hang-up without a pending error reads as a reset too.
        socket_pair pair;
        pair.close_peer();
        EXPECT_EQ(ov_socket_wait(pair.ends[0], true, false, 1000, &error), -1);
        EXPECT_EQ(error, ECONNRESET);
    }
    {
        // A descriptor number that is no longer open. A high number keeps other
        // threads' new descriptors from taking it meanwhile.
        socket_pair pair;
        const int stale = 900;
        // dup2 picks the exact number 900, which needs a descriptor limit above that. Closing the
        // duplicate leaves pair.ends[0] open, so the pair still cleans up as usual.
        ASSERT_EQ(dup2(pair.ends[0], stale), stale);
        ASSERT_EQ(close(stale), 0);
        errno = 0;
        EXPECT_EQ(ov_socket_wait(stale, true, true, 1000, &error), -1);
        EXPECT_EQ(error, EBADF);
        EXPECT_EQ(errno, EBADF);
    }
}

// The body can be empty because delivery alone interrupts a system call. A handler must exist all
// the same, since the default action of SIGUSR1 ends the process.
void on_signal(int) {}

// Signals arriving during a wait must not restart the full time-out each time.
TEST(SocketWait, SignalsDoNotExtendTheTimeOut) {
    struct sigaction handler {};
    struct sigaction previous {};
    handler.sa_handler = on_signal;
    sigemptyset(&handler.sa_mask);
    handler.sa_flags = 0;  // no SA_RESTART: poll returns EINTR
    ASSERT_EQ(sigaction(SIGUSR1, &handler, &previous), 0);

    socket_pair pair;
    // Taken on the test thread. Inside the lambda pthread_self would name the interrupter, and the
    // signals would miss the thread that is waiting.
    pthread_t waiter = pthread_self();
    std::atomic<bool> done{false};
    std::thread interrupter([&] {
        while (!done.load()) {
            ov_platform_sleep_ms(60);
            // The wait may have ended during the sleep, so the flag is read again before a signal
            // is sent.
            if (!done.load()) {
                pthread_kill(waiter, SIGUSR1);
            }
        }
    });
    uint64_t start = ov_platform_monotonic_time_ns();
    int result = ov_socket_wait(pair.ends[0], true, false, 300, nullptr);
    uint64_t waited = ov_platform_monotonic_time_ns() - start;
    // The order matters: stop the interrupter, join it, and only then restore the old action. A
    // late SIGUSR1 arriving after the restore could end the process.
    done.store(true);
    interrupter.join();
    sigaction(SIGUSR1, &previous, nullptr);

    EXPECT_EQ(result, 0);
    // One millisecond below the requested 300 is allowed for rounding when the remaining time is
    // worked out.
    EXPECT_GE(waited, 299 * ms_ns);
    // Restarting the full 300 ms after each of the signals (every 60 ms) would
    // take at least 540 ms.
    EXPECT_LT(waited, 480 * ms_ns);
}

TEST(SocketOptions, SetAndReadBack) {
    socket_pair pair;
    int s = pair.ends[0];
    // Each setter is checked by asking the kernel as well as by its return value. Masking with
    // O_NONBLOCK leaves the other status flags out of the comparison.
    EXPECT_TRUE(ov_socket_set_nonblocking(s, true));
    EXPECT_NE(fcntl(s, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_TRUE(ov_socket_set_nonblocking(s, false));
    EXPECT_EQ(fcntl(s, F_GETFL) & O_NONBLOCK, 0);

    // This socket is never bound or connected, so the pending error read from it further down has
    // to be 0.
    int tcp = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(tcp, 0);
    int value = 0;
    socklen_t length = sizeof value;
    EXPECT_TRUE(ov_socket_set_reuse_address(tcp, 1));
    ASSERT_EQ(getsockopt(tcp, SOL_SOCKET, SO_REUSEADDR, &value, &length), 0);
    EXPECT_EQ(value, 1);
    EXPECT_TRUE(ov_socket_set_keepalive(tcp, 1));
    ASSERT_EQ(getsockopt(tcp, SOL_SOCKET, SO_KEEPALIVE, &value, &length), 0);
    EXPECT_EQ(value, 1);
    int pending = -1;
    EXPECT_TRUE(ov_socket_get_error(tcp, &pending));
    EXPECT_EQ(pending, 0);
    ov_socket_close(tcp);

    struct timeval timeout {};
    // getsockopt reads the length as the buffer size and writes back the size used. It still holds
    // the size of an int here, so it is set again for the larger timeval.
    length = sizeof timeout;
    // 1500 ms must be split into 1 second and 500,000 microseconds. The send time-out is read back
    // here and the receive time-out after the next call.
    EXPECT_TRUE(ov_socket_set_timeouts(s, 1500));
    ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &timeout, &length), 0);
    EXPECT_EQ(timeout.tv_sec, 1);
    EXPECT_EQ(timeout.tv_usec, 500000);
    // 0 must not turn into "no time-out"; the kernel rounds 1 ms to its tick.
    EXPECT_TRUE(ov_socket_set_timeouts(s, 0));
    // The kernel takes a timeval of zero as "block for ever", so a request for 0 ms must be stored
    // as a small positive time. Up to 10,000 microseconds is accepted, one tick of a 100 Hz
    // kernel.
    ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &timeout, &length), 0);
    EXPECT_EQ(timeout.tv_sec, 0);
    EXPECT_GT(timeout.tv_usec, 0);
    EXPECT_LE(timeout.tv_usec, 10000);

    EXPECT_FALSE(ov_socket_set_nonblocking(-1, true));
    EXPECT_FALSE(ov_socket_set_timeouts(-1, 10));
    errno = 0;
    EXPECT_FALSE(ov_socket_get_error(-1, &pending));
    // The failed query puts its own error in the output, replacing the 0 that was read from the
    // TCP socket.
    EXPECT_EQ(pending, EBADF);
    // Descriptor 0 is a legal socket number, so a validity check must not treat it as "none".
    EXPECT_TRUE(ov_socket_valid(0));
    EXPECT_FALSE(ov_socket_valid(-1));
    ov_socket_close(-1);
    ov_socket_shutdown(-1);
}

TEST(SocketTransfer, SendReceiveAndClosedPeer) {
    socket_pair pair;
    ASSERT_EQ(ov_socket_send(pair.ends[0], "hello", 5), 5);
    char buffer[16] = {};
    // The buffer is zero-filled and larger than the 5 bytes received, which gives the text its
    // terminator for the comparison below.
    EXPECT_EQ(ov_socket_receive(pair.ends[1], buffer, sizeof buffer), 5);
    EXPECT_STREQ(buffer, "hello");
    // "hello" has already been read, so the peer sees the end of the stream as 0. Unread bytes
    // would have been delivered first.
    ov_socket_shutdown(pair.ends[0]);
    EXPECT_EQ(ov_socket_receive(pair.ends[1], buffer, sizeof buffer), 0);  // end of stream

    // With SIGPIPE at its default, a send to a closed peer must report EPIPE
    // rather than end the process.
    socket_pair broken;
    broken.close_peer();
    // The signal disposition belongs to the whole process, so the old one is kept and put back for
    // the tests that follow.
    void (*previous)(int) = std::signal(SIGPIPE, SIG_DFL);
    errno = 0;
    EXPECT_EQ(ov_socket_send(broken.ends[0], "x", 1), -1);
    EXPECT_EQ(ov_socket_last_error(), EPIPE);
    std::signal(SIGPIPE, previous);
}

TEST(SocketRandom, FillsOrRefuses) {
    // A request for no bytes needs no buffer, but a null buffer with a length of 1 is refused.
    EXPECT_TRUE(ov_socket_random_bytes(nullptr, 0));
    EXPECT_FALSE(ov_socket_random_bytes(nullptr, 1));
    unsigned char a[64] = {}, b[64] = {};
    ASSERT_TRUE(ov_socket_random_bytes(a, sizeof a));
    ASSERT_TRUE(ov_socket_random_bytes(b, sizeof b));
    EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
    // Larger than one getrandom call may deliver.
    std::string big(40 * 1024 * 1024, '\0');
    // 40 MiB is 41,943,040 bytes and one getrandom call returns at most 33,554,431, so the fill
    // has to loop. Looking at the last 64 bytes shows that it went on to the end.
    ASSERT_TRUE(ov_socket_random_bytes(big.data(), big.size()));
    EXPECT_NE(big.substr(big.size() - 64), std::string(64, '\0'));
}

TEST(SocketAddressErrors, TextsByResolverName) {
    struct {
        int code;
        const char *text;
    } cases[] = {
        {0, "address resolution succeeded"},
        {EAI_ADDRFAMILY, "host has no address in the requested family"},
        {EAI_AGAIN, "temporary failure in name resolution"},
        {EAI_BADFLAGS, "invalid address-resolution flags"},
        {EAI_FAIL, "non-recoverable name-resolution failure"},
        {EAI_FAMILY, "address family is not supported"},
        {EAI_MEMORY, "out of memory during address resolution"},
        {EAI_NODATA, "no address is associated with the name"},
        {EAI_NONAME, "name or service is not known"},
        {EAI_SERVICE, "service is not supported for the socket type"},
        {EAI_SOCKTYPE, "socket type is not supported"},
        {EAI_SYSTEM, "system error during address resolution"},
        {EAI_OVERFLOW, "address-resolution result is too large"},
    };
    char buffer[128];
    // Each code is asked for twice: without a buffer the text itself is returned, and with one the
    // result must be the caller's buffer holding a copy.
    for (const auto &c : cases) {
        EXPECT_STREQ(ov_socket_address_error_text(c.code, nullptr, 0), c.text) << c.code;
        EXPECT_EQ(ov_socket_address_error_text(c.code, buffer, sizeof buffer), buffer);
        EXPECT_STREQ(buffer, c.text);
    }
    // An unlisted code has its number put into the text, which needs a buffer to be built in.
    // Without one the answer falls back to a fixed text that has no number.
    EXPECT_STREQ(ov_socket_address_error_text(99, buffer, sizeof buffer),
                 "address resolution error 99");
    EXPECT_STREQ(ov_socket_address_error_text(99, nullptr, 0), "address resolution error");
    EXPECT_STREQ(ov_socket_address_error_text(-999, buffer, sizeof buffer),
                 "address resolution error -999");
    // Five bytes hold four characters and the terminator, so "name or service is not known" is cut
    // to "name".
    char tiny[5];
    EXPECT_STREQ(ov_socket_address_error_text(EAI_NONAME, tiny, sizeof tiny), "name");
}

TEST(SocketErrors, TextsAndClasses) {
    char buffer[64];
    EXPECT_EQ(ov_socket_error_text(ECONNRESET, buffer, sizeof buffer), buffer);
    EXPECT_STREQ(buffer, std::strerror(ECONNRESET));
    EXPECT_STREQ(ov_socket_error_text(EPIPE, nullptr, 0), std::strerror(EPIPE));
    EXPECT_TRUE(ov_socket_error_interrupted(EINTR));
    EXPECT_FALSE(ov_socket_error_interrupted(EAGAIN));
    EXPECT_TRUE(ov_socket_error_would_block(EAGAIN));
    EXPECT_TRUE(ov_socket_error_would_block(EWOULDBLOCK));
    EXPECT_TRUE(ov_socket_error_in_progress(EINPROGRESS));
    EXPECT_TRUE(ov_socket_error_in_progress(EALREADY));
    // EAGAIN counts as would-block only. In-progress is kept for a connection attempt that is
    // still under way.
    EXPECT_FALSE(ov_socket_error_in_progress(EAGAIN));
}

TEST(SocketRuntime, IgnoresSigpipeOnlyWhenDefault) {
    // The set-up runs once per process; this is the only test that triggers it.
    std::signal(SIGPIPE, SIG_DFL);
    char message[64] = "untouched";
    EXPECT_TRUE(ov_socket_runtime_initialize(message, sizeof message));
    // Success leaves the message buffer alone, so callers may read it only after a failure.
    EXPECT_STREQ(message, "untouched");
    struct sigaction now {};
    // A null new action makes sigaction report the current one without changing it.
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
    EXPECT_TRUE(ov_socket_runtime_initialize(nullptr, 0));
    ov_socket_runtime_shutdown();
}

}  // namespace
