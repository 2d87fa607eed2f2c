// Outgoing TCP connections with a deadline, shared by the database clients, the URL exchange and
// the WebSocket client. Each caller keeps its own policy (how long an address may take, whether
// one deadline covers every address, what a failure is called); this layer only resolves, tries
// the addresses in order and hands back a connected socket or the reason there is none.
//
// Nothing here loads OpenSSL: a TLS session goes over the socket afterwards (net/net_tls.h).
#pragma once

#include <cstdint>

#include "runtime/platform/socket.h"

struct addrinfo;

// A resolver standing in for getaddrinfo (tests give their own addresses or order); release
// frees what it produced. Both NULL: the system's resolver.
typedef int (*ov_net_resolver_fn)(const char *host, const char *service,
                                  const struct addrinfo *hints, struct addrinfo **out);
typedef void (*ov_net_resolver_free_fn)(struct addrinfo *list);

// The addresses of one host and port, in the resolver's order.
struct ov_net_addresses {
    struct addrinfo *list;
    ov_net_resolver_free_fn release;  // NULL: freeaddrinfo
};

enum ov_net_connect_status {
    OV_NET_CONNECTED,
    OV_NET_RESOLVE_FAILED,  // error holds the resolver's code (ov_socket_address_error_text)
    OV_NET_TIMED_OUT,       // the overall deadline passed; error holds the last errno seen
    OV_NET_CONNECT_FAILED,  // every address failed; error holds the last errno (ETIMEDOUT for an
                            // address that used up its own time)
};

struct ov_net_connect_options {
    // Time one address may take to connect, in milliseconds; 0 leaves it to the deadline.
    uint32_t attempt_timeout_ms;
    // One deadline for every address (ov_platform_monotonic_time_ns() / 1000000); 0 none. Once
    // it passes the attempt ends as OV_NET_TIMED_OUT instead of trying the next address.
    uint64_t deadline_ms;
    // The connected socket is handed back blocking, with receive and send time-outs of
    // io_timeout_ms; otherwise it stays non-blocking.
    bool blocking;
    uint32_t io_timeout_ms;
    ov_net_resolver_fn resolve;  // NULL: getaddrinfo
    ov_net_resolver_free_fn release;
    // Told of each socket as it is opened and of -1 before a failed one is closed, so that
    // another thread may shut it down to cut a wait short; stop, asked after each failed address,
    // ends the attempt early. Either may be NULL.
    void (*on_socket)(void *context, ov_socket socket);
    bool (*stop)(void *context);
    void *context;
};

struct ov_net_connect_result {
    ov_socket socket;  // -1 unless OV_NET_CONNECTED
    ov_net_connect_status status;
    int error;
};

// Resolves host and port as TCP addresses of any family. Returns 0 or the resolver's code; the
// addresses are then the caller's to free (ov_net_addresses_free), also on failure.
[[nodiscard]] int ov_net_resolve(const char *host, uint16_t port, ov_net_resolver_fn resolve,
                                 ov_net_resolver_free_fn release, ov_net_addresses *out);
void ov_net_addresses_free(ov_net_addresses *addresses);

// Tries each address in turn until one connects: OV_NET_CONNECTED with result->socket (with
// keep-alive on, close-on-exec) or the reason none did.
ov_net_connect_status ov_net_connect_addresses(const ov_net_addresses *addresses,
                                               const ov_net_connect_options *options,
                                               ov_net_connect_result *result);

// ov_net_resolve and ov_net_connect_addresses in one.
ov_net_connect_status ov_net_connect(const char *host, uint16_t port,
                                     const ov_net_connect_options *options,
                                     ov_net_connect_result *result);
