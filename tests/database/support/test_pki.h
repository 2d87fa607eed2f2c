// A throw-away certificate authority made with the openssl command at test time: a CA, a
// server certificate for "localhost" and 127.0.0.1 signed by it, and a second, unrelated CA.
#pragma once

#include <string>

struct test_pki {
    std::string ca;           // CA certificate (PEM)
    std::string foreign_ca;   // a CA that signed nothing here
    std::string server_cert;  // localhost + IP 127.0.0.1, signed by `ca`
    std::string server_key;
    std::string client_cert;  // signed by `ca`, for the paired-key cases
    std::string client_key;
};

// Writes the files into `folder`; false when openssl failed.
bool make_test_pki(const std::string &folder, test_pki *out);
