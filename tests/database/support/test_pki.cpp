/*
 * Builds the test certificates by running openssl through the shell with its output discarded. Two
 * self-signed CAs come first, then two leaf certificates signed by the first of them. The first
 * failing command ends the chain, and the output struct is filled only after all have succeeded.
 */
#include "database/support/test_pki.h"

#include <cstdlib>
#include <fstream>

namespace {

bool run(const std::string &command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace

bool make_test_pki(const std::string &folder, test_pki *out) {
    const std::string f = folder + "/";
    {
        // The block closes the file before openssl reads it as the extension file of the server
        // certificate.
        std::ofstream ext(f + "server.ext");
        ext << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
    }
    const auto ca = [&](const std::string &name) {
        return run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + name +
                   " -keyout " + f + name + ".key -out " + f + name + ".pem");
    };
    // Makes a key and a signing request, then signs the request with ca.pem, so ca("ca") has to
    // run first.
    const auto leaf = [&](const std::string &name, const std::string &cn, const std::string &ext) {
        return run("openssl req -newkey rsa:2048 -nodes -subj /CN=" + cn + " -keyout " + f + name +
                   ".key -out " + f + name + ".csr") &&
               run("openssl x509 -req -in " + f + name + ".csr -CA " + f + "ca.pem -CAkey " + f +
                   "ca.key -CAcreateserial -days 2 " + ext + " -out " + f + name + ".pem");
    };
    if (!ca("ca") || !ca("foreign") ||
        !leaf("server", "localhost", "-extfile " + f + "server.ext") ||
        !leaf("client", "zarno", "")) {
        return false;
    }
    out->ca = f + "ca.pem";
    out->foreign_ca = f + "foreign.pem";
    out->server_cert = f + "server.pem";
    out->server_key = f + "server.key";
    out->client_cert = f + "client.pem";
    out->client_key = f + "client.key";
    return true;
}
