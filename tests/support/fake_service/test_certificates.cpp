#include "test_certificates.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "platform/platform.h"

namespace kestrova::test {
namespace {

// One overload per OpenSSL type, as each has its own free function. A further type held by
// unique_ptr needs an overload here too.
struct Deleter {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(BIGNUM* p) const { BN_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter>;
using Cert = std::unique_ptr<X509, Deleter>;

// Reports the oldest entry in OpenSSL's error queue, usually the nearest to the cause. With an
// empty queue the text stays empty and only the name of the step is shown.
[[noreturn]] void fail(const char* what) {
    unsigned long code = ERR_get_error();
    char text[256] = "";
    if (code != 0) ERR_error_string_n(code, text, sizeof text);
    throw std::runtime_error(std::string("test certificates: ") + what + " " + text);
}

// Zero and negative results both count as failure, because OpenSSL functions use either.
void check(int ok, const char* what) {
    if (ok <= 0) fail(what);
}

Key make_key() {
    Key key(EVP_EC_gen("P-256"));
    if (!key) fail("key generation");
    return key;
}

// The value is in the syntax of OpenSSL's configuration files, but no configuration is attached,
// so it cannot refer to a section. The context supplies both certificates: "hash" reads the
// subject's public key and "keyid" the issuer's key identifier, so these must be set beforehand.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    std::unique_ptr<X509_EXTENSION, Deleter> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    if (!ext) fail("extension");
    // X509_add_ext stores a copy, so ext still frees its own object; -1 appends at the end.
    check(X509_add_ext(cert, ext.get(), -1), "add extension");
}

// With a null issuer the certificate signs itself and becomes the authority; otherwise it becomes
// a server certificate, and issuer_key must be the private key belonging to issuer. alt_names is
// used only in the second case.
Cert make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
               const std::string& alt_names = {}) {
    Cert cert(X509_new());
    if (!cert) fail("certificate");
    // The field counts from zero, so 2 means version 3, the version that allows extensions.
    check(X509_set_version(cert.get(), 2), "version");
    std::unique_ptr<BIGNUM, Deleter> serial(BN_new());
    // A random number of up to 120 bits keeps serials from clashing between runs, which all use
    // the same authority name. It fits within the 20 bytes X.509 permits.
    check(BN_rand(serial.get(), 120, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY), "serial");
    if (!BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()))) fail("serial");
    // Valid from an hour ago, so a clock a little behind does not refuse it.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
    check(X509_set_pubkey(cert.get(), key), "public key");
    X509_NAME* name = X509_get_subject_name(cert.get());
    check(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                     reinterpret_cast<const unsigned char*>("Kestrova test"), -1, -1, 0),
          "name");
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name),
                                     -1, -1, 0),
          "name");
    X509* signer = issuer ? issuer : cert.get();
    // Copies the signer's subject, so for the authority its own name must be complete by this
    // point.
    check(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)), "issuer");
    add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
    if (issuer) {
        // "always" makes this fail if the issuer has no key identifier; the authority received its
        // own in the call above when it was made.
        add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        add_extension(cert.get(), signer, NID_subject_alt_name, alt_names.c_str());
    } else {
        // pathlen:0 lets the authority sign end certificates but no further authority.
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
        add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    }
    // Signing comes last because the signature covers every field and extension set above. The
    // call returns the signature's size, not 1, on success.
    if (X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) <= 0) fail("signature");
    return cert;
}

void write_pem(const std::filesystem::path& path, const std::string& pem, bool secret) {
    std::error_code ec;
    // An old file must go first: exclusive creation needs the path to be free, and append mode
    // would put the new PEM after the old one. The error_code form does not throw.
    std::filesystem::remove(path, ec);
    platform::File file = secret ? platform::File::create_exclusive_private(path)
                                 : platform::File::open_append(path);
    file.write_all(pem);
    file.close();
}

std::string pem_of_cert(X509* cert) {
    std::unique_ptr<BIO, Deleter> bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_X509(bio.get(), cert), "write certificate");
    char* data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    // The data belongs to the BIO and has no terminating zero, so it is copied by size before the
    // BIO is freed.
    return std::string(data, static_cast<std::size_t>(size));
}

std::string pem_of_key(EVP_PKEY* key) {
    std::unique_ptr<BIO, Deleter> bio(BIO_new(BIO_s_mem()));
    // The null cipher writes the key unencrypted, so a server can load it without a passphrase.
    check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr), "write key");
    char* data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

TestCertificates make_test_certificates(const std::filesystem::path& directory,
                                        const std::vector<std::string>& extra_hosts) {
    // The names go into OpenSSL's configuration syntax, where a comma would start another entry.
    std::string alt_names = "IP:127.0.0.1,DNS:localhost";
    for (const std::string& host : extra_hosts) {
        // The names are checked before any key is made, so a bad one leaves no files behind. An
        // empty name, a wildcard or an underscore is refused; "a.test" adds ",DNS:a.test".
        const bool plain = !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
        });
        if (!plain) throw std::invalid_argument("test certificates: not a plain host name: " + host);
        alt_names += ",DNS:" + host;
    }
    // The authority's key is never written out and is freed on return, so no more certificates can
    // be issued under this authority afterwards.
    Key ca_key = make_key();
    Cert ca = make_cert(ca_key.get(), "Kestrova test CA", nullptr, nullptr);
    Key server_key = make_key();
    Cert server = make_cert(server_key.get(), "127.0.0.1", ca.get(), ca_key.get(), alt_names);

    TestCertificates result{directory / "ca.pem", directory / "server.pem", directory / "server-key.pem"};
    write_pem(result.ca_file, pem_of_cert(ca.get()), false);
    write_pem(result.server_cert, pem_of_cert(server.get()), false);
    write_pem(result.server_key, pem_of_key(server_key.get()), true);
    return result;
}

}  // namespace kestrova::test
