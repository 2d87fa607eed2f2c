// A throw-away PostgreSQL 15 cluster for one test program: initdb in a temporary folder
// (scram-sha-256, 127.0.0.1 on a free port, the socket in the folder), TLS with the test CA,
// stopped with "pg_ctl stop -m fast" and removed by the destructor. Under root the folder
// belongs to the package's "postgres" user and the server tools run through runuser.
//
// Roles: "zarno" (superuser) and "sslonly", whom pg_hba.conf lets in by a hostssl rule only.
#pragma once

#include <string>

#include "database/support/test_pki.h"

class pg_cluster {
public:
    pg_cluster();
    ~pg_cluster();

    bool ok() const { return ok_; }
    const std::string &failure() const { return failure_; }
    unsigned port() const { return port_; }
    const test_pki &pki() const { return pki_; }
    static constexpr const char *kPassword = "zarno-test-pw";

    // Runs SQL as the superuser through psql over the socket; false on failure.
    bool psql(const std::string &sql);

private:
    bool run(const std::string &command, bool as_server_user = true);

    bool ok_ = false;
    bool started_ = false;
    bool as_root_ = false;
    std::string failure_;
    std::string folder_;
    unsigned port_ = 0;
    test_pki pki_;
};
