// libpq, opened on the first connection (so that start-up never loads it): "libpq.so.5" through
// the executable's RPATH (the folder "lib" beside zarnovm) first, then the system's. The
// functions keep libpq-fe.h's types.
#pragma once

#include <libpq-fe.h>

struct zarno_libpq {
    decltype(&PQconnectdbParams) connectdb_params;
    decltype(&PQstatus) status;
    decltype(&PQerrorMessage) error_message;
    decltype(&PQfinish) finish;
    decltype(&PQsetClientEncoding) set_client_encoding;
    decltype(&PQescapeIdentifier) escape_identifier;
    decltype(&PQfreemem) freemem;
    decltype(&PQexec) exec;
    decltype(&PQexecParams) exec_params;
    decltype(&PQresultStatus) result_status;
    decltype(&PQresultErrorField) result_error_field;
    decltype(&PQclear) clear;
    decltype(&PQcmdTuples) cmd_tuples;
    decltype(&PQntuples) ntuples;
    decltype(&PQnfields) nfields;
    decltype(&PQfname) fname;
    decltype(&PQftype) ftype;
    decltype(&PQgetisnull) getisnull;
    decltype(&PQgetvalue) getvalue;
    decltype(&PQgetlength) getlength;
    decltype(&PQserverVersion) server_version;
    decltype(&PQbackendPID) backend_pid;
};

// The loaded library, or NULL with the loader's reason in *why (static text). The first call
// loads; later calls give the same answer.
const zarno_libpq *zarno_libpq_load(const char **why);
