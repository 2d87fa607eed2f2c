// The provider table, the interface version and the status names. The capability words are
// published as they stand (the providers listing prints them); nothing tests their bits.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <iterator>

#include "database/core/database.h"
#include "runtime/platform/platform.h"

namespace {

struct provider_row {
    const char *name;
    const char *display_name;
    uint32_t flags;
};

constexpr provider_row ZDB_PROVIDERS[] = {
    {"sqlite", "SQLite", 0x3d},
    {"ostradb", "OstraDB", 0x36},
    {"postgresql", "PostgreSQL", 0x3e},
};

// Indexed by status code, so the order must follow the numeric values of the status constants.
constexpr const char *kStatusNames[] = {
    "ok",           "invalid argument", "I/O error",     "configuration error",
    "provider error", "database not open", "SQL error", "type error",
    "not found",    "out of memory",    "runtime error",
};

// The names point to constants, so the caller must not free them. `size` is left as the caller set
// it.
void fill_info(const provider_row &row, zarno_database_provider_info *info) {
    info->name = row.name;
    info->display_name = row.display_name;
    info->flags = row.flags;
}

}  // namespace

uint32_t zarno_database_abi_version(void) {
    return ZARNO_DATABASE_ABI_VERSION;
}

// The high 16 bits must match and the low 16 bits may not exceed this library's. If the library
// were at 0x00010002, 0x00010000 would pass, while 0x00010003 and 0x00020000 would fail.
bool zarno_database_abi_is_compatible(uint32_t version) {
    return (version >> 16) == (ZARNO_DATABASE_ABI_VERSION >> 16) &&
           (version & 0xffffu) <= (ZARNO_DATABASE_ABI_VERSION & 0xffffu);
}

uint32_t zarno_database_provider_count(void) {
    return static_cast<uint32_t>(std::size(ZDB_PROVIDERS));
}

bool zarno_database_provider_at(uint32_t index, zarno_database_provider_info *info) {
    // The caller sets `size` beforehand; a record smaller than this one is refused, so nothing is
    // written past its end.
    if (info == nullptr || info->size < sizeof(*info) || index >= zarno_database_provider_count()) {
        return false;
    }
    fill_info(ZDB_PROVIDERS[index], info);
    return true;
}

bool zdb_is_postgresql_provider(const char *name) {
    const char *text = name != nullptr ? name : "";
    return ov_ascii_iequal(text, "postgresql") || ov_ascii_iequal(text, "postgres") ||
           ov_ascii_iequal(text, "pgsql");
}

bool zarno_database_provider_find(const char *name, zarno_database_provider_info *info) {
    if (name == nullptr || info == nullptr || info->size < sizeof(*info)) {
        return false;
    }
    // The table holds one spelling, so "postgres" and "pgsql" are mapped to it before the search.
    const char *canonical = zdb_is_postgresql_provider(name) ? "postgresql" : name;
    for (const provider_row &row : ZDB_PROVIDERS) {
        if (ov_ascii_iequal(canonical, row.name)) {
            fill_info(row, info);
            return true;
        }
    }
    return false;
}

const char *zarno_database_status_name(uint32_t status) {
    return status < std::size(kStatusNames) ? kStatusNames[status] : "unknown database status";
}

const char *zdb_postgresql_default_sslmode(const char *host) {
    const char *name = host != nullptr ? host : "";
    in_addr v4;
    in6_addr v6;
    const bool loopback =
        ov_ascii_iequal(name, "localhost") || name[0] == '/' ||
        (inet_pton(AF_INET, name, &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127) ||
        (inet_pton(AF_INET6, name, &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6));
    return loopback ? "prefer" : "verify-full";
}
