// The provider report of zarnovm: which database providers and network clients this build
// carries, with the versions of the SQLite and OpenSSL libraries it actually runs with (read
// at run time, so a library shipped in the "lib" folder beside the executable shows its own).
#include <openssl/crypto.h>
#include <sqlite3.h>

#include "database/core/database.h"
#include "cli/cli_texts.h"
#include "network/websocket/websocket.h"

namespace {

const char *or_unknown(const char *text) {
    return text != nullptr ? text : "<unknown>";
}

}  // namespace

void print_providers(FILE *stream) {
    const uint32_t database_abi = zarno_database_abi_version();
    const uint32_t websocket_abi = zarno_websocket_abi_version();
    std::fprintf(stream,
                 "%s\nproviders: sqlite, ostradb, ws/wss\n  database ABI: %u.%u\n  WebSocket ABI: "
                 "%u.%u\n  SQLite runtime: %s\n  OpenSSL runtime: %s\n",
                 ZARNOVM_PROVIDERS_TITLE, database_abi >> 16, database_abi & 0xffffu,
                 websocket_abi >> 16, websocket_abi & 0xffffu, sqlite3_libversion(),
                 OpenSSL_version(OPENSSL_VERSION));
    const uint32_t count = zarno_database_provider_count();
    for (uint32_t i = 0; i < count; ++i) {
        zarno_database_provider_info info = {};
        info.size = sizeof(info);
        if (zarno_database_provider_at(i, &info)) {
            std::fprintf(stream, "  database provider: %s (%s; flags=0x%08x)\n",
                         or_unknown(info.name), or_unknown(info.display_name), info.flags);
        }
    }
    std::fputs(
        "  outbound WebSocket: ws/wss\n"
        "  standalone factories: SQLITEOPEN, WSCLIENT (OVM ABI 1.9); POSTGRESOPEN (OVM ABI "
        "1.11)\n"
        "  summary: sqlite ostradb ws/wss\n",
        stream);
}
