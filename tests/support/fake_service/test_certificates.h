#pragma once

// A throw-away certificate authority and a server certificate for 127.0.0.1,
// made with OpenSSL at start so that no key ever lives in the repository.

#include <filesystem>
#include <string>
#include <vector>

namespace kestrova::test {

struct TestCertificates {
    std::filesystem::path ca_file;      // PEM certificate of the authority
    std::filesystem::path server_cert;  // PEM server certificate (127.0.0.1, localhost, extra hosts)
    std::filesystem::path server_key;   // PEM private key of the server, mode 0600
};

// Writes ca.pem, server.pem and server-key.pem into `directory` (which must exist). The
// server certificate also names `extra_hosts` (DNS names of letters, digits, '.' and '-').
// Throws std::runtime_error on any OpenSSL failure, std::invalid_argument for a bad name.
TestCertificates make_test_certificates(const std::filesystem::path& directory,
                                        const std::vector<std::string>& extra_hosts = {});

}  // namespace kestrova::test
