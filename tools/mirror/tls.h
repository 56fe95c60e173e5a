#pragma once
// A throwaway certificate authority and a server certificate for 127.0.0.1 and localhost.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace tamsel::mirror {

struct X509Free {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct TlsMaterial {
    PkeyPtr ca_key;
    X509Ptr ca_cert;
    PkeyPtr server_key;
    X509Ptr server_cert;
    std::string ca_pem;  // what clients trust (SSL_CERT_FILE)
};

// Generates a fresh CA and a server certificate signed by it; throws std::runtime_error on failure.
TlsMaterial generate_tls_material();

}  // namespace tamsel::mirror
