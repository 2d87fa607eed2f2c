/*
 * Runs a private PostgreSQL server in a temporary folder for the lifetime of one object. The
 * constructor goes through certificates, initdb, configuration, server start and roles, and
 * returns at the first step that fails, with failure_ set and ok_ still false. The server tools go
 * through run(), which logs to commands.log in that folder. An early return still leaves a
 * complete object, so the destructor cleans up whatever was reached.
 */
#include "database/support/pg_cluster.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

constexpr const char *kBin = "/usr/lib/postgresql/15/bin/";

// Binds to port 0, so that the kernel picks an unused loopback port, and reads the number back
// with getsockname.
unsigned free_port() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr *>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    ::getsockname(s, reinterpret_cast<sockaddr *>(&address), &length);
    ::close(s);
    return ntohs(address.sin_port);
}

}  // namespace

// With as_server_user false the command keeps the caller's rights, which chown needs.
bool pg_cluster::run(const std::string &command, bool as_server_user) {
    const std::string line = (as_root_ && as_server_user ? "runuser -u postgres -- " : "") +
                             command + " >>" + folder_ + "/commands.log 2>&1";
    if (std::system(line.c_str()) != 0) {
        failure_ = "failed: " + command;
        return false;
    }
    return true;
}

bool pg_cluster::psql(const std::string &sql) {
    // The temporary stream closes at the end of the statement, so the SQL is in the file before
    // psql opens it.
    std::ofstream(folder_ + "/statement.sql") << sql << "\n";
    return run(std::string("env PGPASSWORD=") + kPassword + " " + kBin +
               "psql -X -q -v ON_ERROR_STOP=1 -h " + folder_ + " -p " + std::to_string(port_) +
               " -U zarno -d postgres -f " + folder_ + "/statement.sql");
}

pg_cluster::pg_cluster() {
    as_root_ = ::geteuid() == 0;
    // initdb and the server redirect to /dev/null; name the cause when it is not the device.
    struct stat null_device;
    if (::stat("/dev/null", &null_device) != 0 || !S_ISCHR(null_device.st_mode)) {
        failure_ = "/dev/null is not the null device";
        return;
    }
    char pattern[] = "/tmp/zarno-pg-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        failure_ = "mkdtemp";
        return;
    }
    folder_ = pattern;
    if (!make_test_pki(folder_, &pki_)) {
        failure_ = "openssl";
        return;
    }
    port_ = free_port();
    std::ofstream(folder_ + "/pw") << kPassword << "\n";
    // initdb refuses to run as root, so the server user must own the folder before the data
    // directory is created in it.
    if (as_root_ && !run("chown -R postgres " + folder_ + " && chmod 700 " + folder_, false)) {
        return;
    }
    const std::string data = folder_ + "/data";
    if (!run(std::string(kBin) + "initdb -D " + data +
             " -U zarno -A scram-sha-256 --pwfile=" + folder_ + "/pw -E UTF8 --no-sync")) {
        return;
    }
    {
        std::ofstream conf(data + "/postgresql.conf", std::ios::app);
        conf << "listen_addresses = '127.0.0.1'\nport = " << port_
             << "\nunix_socket_directories = '" << folder_ << "'\nssl = on\nssl_cert_file = '"
             << pki_.server_cert << "'\nssl_key_file = '" << pki_.server_key << "'\nfsync = off\n";
        // Truncating drops the rules initdb wrote. PostgreSQL uses the first matching line, so
        // sslonly without TLS matches none and is refused, while zarno and reader match the host
        // line with or without TLS.
        std::ofstream hba(data + "/pg_hba.conf", std::ios::trunc);
        hba << "local all all scram-sha-256\n"
               "hostssl all sslonly 127.0.0.1/32 scram-sha-256\n"
               "host all zarno,reader 127.0.0.1/32 scram-sha-256\n";
    }
    if (!run("chmod 600 " + pki_.server_key, false) ||
        (as_root_ && !run("chown -R postgres " + folder_, false))) {
        return;
    }
    if (!run(std::string(kBin) + "pg_ctl start -w -t 60 -D " + data + " -l " + folder_ +
             "/server.log")) {
        return;
    }
    // Set before the roles are created, so that the destructor stops the server even when that SQL
    // fails.
    started_ = true;
    ok_ = psql(std::string("CREATE ROLE sslonly LOGIN PASSWORD '") + kPassword +
               "'; CREATE ROLE reader LOGIN PASSWORD '" + kPassword +
               "'; CREATE SCHEMA app_schema AUTHORIZATION zarno;");
}

pg_cluster::~pg_cluster() {
    if (started_) {
        run(std::string(kBin) + "pg_ctl stop -m fast -w -D " + folder_ + "/data");
    }
    if (!folder_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
}
