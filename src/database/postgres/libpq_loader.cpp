// Loading libpq once per process.
#include "database/postgres/libpq_loader.h"

#include <mutex>

#include "runtime/platform/platform.h"

namespace {

// Opens libpq at run time and fills a table of its functions, once for the whole process. The
// public call runs the load under a once flag, and every later call reads the same stored outcome,
// so a failed load is not tried again. The table is handed out only if every symbol was found.
struct loaded {
    zarno_libpq functions;
    ov_platform_library *library = nullptr;
    bool ok = false;
    char why[512] = "";
};

loaded g_loaded;
std::once_flag g_once;

// Resolves one symbol and casts it to the type of its slot. A failure puts its reason in the
// shared record.
template <typename F>
bool find(ov_platform_library *library, const char *name, F *slot) {
    void *address = ov_platform_library_symbol(library, name, g_loaded.why, sizeof(g_loaded.why));
    *slot = reinterpret_cast<F>(address);
    return address != nullptr;
}

void load() {
    // The library stays loaded for the life of the process: connections may outlive any owner.
    ov_platform_library *library =
        ov_platform_library_open("libpq.so.5", g_loaded.why, sizeof(g_loaded.why));
    if (library == nullptr) {
        return;
    }
    zarno_libpq &f = g_loaded.functions;
    // The chain stops at the first missing symbol, so later lookups cannot replace its reason.
    g_loaded.ok =
        find(library, "PQconnectdbParams", &f.connectdb_params) &&
        find(library, "PQstatus", &f.status) && find(library, "PQerrorMessage", &f.error_message) &&
        find(library, "PQfinish", &f.finish) &&
        find(library, "PQsetClientEncoding", &f.set_client_encoding) &&
        find(library, "PQescapeIdentifier", &f.escape_identifier) &&
        find(library, "PQfreemem", &f.freemem) && find(library, "PQexec", &f.exec) &&
        find(library, "PQexecParams", &f.exec_params) &&
        find(library, "PQresultStatus", &f.result_status) &&
        find(library, "PQresultErrorField", &f.result_error_field) &&
        find(library, "PQclear", &f.clear) && find(library, "PQcmdTuples", &f.cmd_tuples) &&
        find(library, "PQntuples", &f.ntuples) && find(library, "PQnfields", &f.nfields) &&
        find(library, "PQfname", &f.fname) && find(library, "PQftype", &f.ftype) &&
        find(library, "PQgetisnull", &f.getisnull) && find(library, "PQgetvalue", &f.getvalue) &&
        find(library, "PQgetlength", &f.getlength) &&
        find(library, "PQserverVersion", &f.server_version) &&
        find(library, "PQbackendPID", &f.backend_pid);
    // An incomplete library is closed again. The slots already filled then point into it, which is
    // why ok guards the table.
    if (!g_loaded.ok) {
        ov_platform_library_close(library);
        return;
    }
    g_loaded.library = library;
}

}  // namespace

const zarno_libpq *zarno_libpq_load(const char **why) {
    // Concurrent first callers wait here until the load has finished, so the reads below see a
    // complete record.
    std::call_once(g_once, load);
    if (!g_loaded.ok) {
        *why = g_loaded.why[0] != '\0' ? g_loaded.why : "libpq.so.5 could not be opened";
        return nullptr;
    }
    return &g_loaded.functions;
}
