/*
 * Builds a two-certificate chain in memory: a self-signed CA and a server certificate that the
 * CA's key signs. Both take the same path: a new key, a certificate filled with that key and a
 * name, an issuer name, extensions, then the signature. The CA must be complete first, because the
 * server certificate takes its issuer name and key identifier from it. Any failure that is
 * detected becomes a std::runtime_error, and the smart pointers release what was already built.
 */
#include "tls.h"

#include <openssl/bio.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace tamsel::mirror {
namespace {

// Takes the oldest entry off OpenSSL's per-thread error queue, so the message describes the first
// recorded failure.
[[noreturn]] void fail(const std::string& what) {
    char text[256] = "";
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    throw std::runtime_error(what + ": " + text);
}

PkeyPtr new_key() {
    PkeyPtr key(EVP_EC_gen("P-256"));
    if (!key)
        fail("EVP_EC_gen");
    return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context supplies what some values are computed from: "hash" digests the subject's public
    // key, and "keyid" copies the issuer's subject key identifier. Both must therefore be present
    // before the extension is built.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!extension)
        fail(std::string("extension ") + value);
    // Appends a copy (-1 means at the end), so the local extension still has to be freed.
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
}

X509Ptr new_cert(EVP_PKEY* key, const char* common_name) {
    X509Ptr cert(X509_new());
    if (!cert)
        fail("X509_new");
    // Version numbers count from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    unsigned char serial[8];
    RAND_bytes(serial, sizeof serial);
    // With the top bit clear, the serial fits eight bytes in DER without a leading zero byte.
    serial[0] &= 0x7f;
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get()));
    BN_free(number);
    // Starting an hour in the past tolerates a client clock that runs slightly behind.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("tamsel-mirror"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    return cert;
}

// Signs `cert` with `key`, again until both halves of the ECDSA signature are 32 bytes long:
// Wine's certificate chain check refuses a signature whose r or s is shorter (one in about 128
// signatures), which made the HTTPS tests against the .exe fail now and then. Every signature
// is valid; this only picks one of the common shape.
void sign(X509* cert, EVP_PKEY* key, const char* what) {
    // ECDSA uses a fresh nonce for each signature, so signing the same certificate again gives new
    // r and s values.
    for (int attempt = 0; attempt < 64; ++attempt) {
        if (!X509_sign(cert, key, EVP_sha256()))
            fail(what);
        const ASN1_BIT_STRING* signature = nullptr;
        X509_get0_signature(&signature, nullptr, cert);
        // d2i_ECDSA_SIG advances the pointer it is given, so it gets this local one; the bytes
        // still belong to the certificate.
        const unsigned char* der = ASN1_STRING_get0_data(signature);
        ECDSA_SIG* parts = d2i_ECDSA_SIG(nullptr, &der, ASN1_STRING_length(signature));
        if (!parts)
            fail(what);
        // BN_num_bytes ignores leading zero bytes, so a value whose top byte is zero counts as 31
        // or fewer.
        bool full = BN_num_bytes(ECDSA_SIG_get0_r(parts)) == 32 &&
                    BN_num_bytes(ECDSA_SIG_get0_s(parts)) == 32;
        ECDSA_SIG_free(parts);
        if (full)
            return;
    }
    throw std::runtime_error(std::string(what) + ": no full-length signature in 64 tries");
}

std::string to_pem(X509* cert) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!PEM_write_bio_X509(bio.get(), cert))
        fail("PEM_write_bio_X509");
    char* data = nullptr;
    long length = BIO_get_mem_data(bio.get(), &data);
    // The bytes belong to the BIO, so they are copied before it is freed on return.
    return std::string(data, static_cast<size_t>(length));
}

}  // namespace

TlsMaterial generate_tls_material() {
    TlsMaterial material;
    material.ca_key = new_key();
    material.ca_cert = new_cert(material.ca_key.get(), "tamsel-mirror throwaway CA");
    X509* ca = material.ca_cert.get();
    X509_set_issuer_name(ca, X509_get_subject_name(ca));
    add_extension(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
    // This must precede the authority key identifier: the CA is its own issuer, so "keyid:always"
    // reads the identifier added here.
    add_extension(ca, ca, NID_subject_key_identifier, "hash");
    add_extension(ca, ca, NID_authority_key_identifier, "keyid:always");
    sign(ca, material.ca_key.get(), "signing the CA");

    material.server_key = new_key();
    material.server_cert = new_cert(material.server_key.get(), "127.0.0.1");
    X509* server = material.server_cert.get();
    X509_set_issuer_name(server, X509_get_subject_name(ca));
    add_extension(server, ca, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(server, ca, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_extension(server, ca, NID_ext_key_usage, "serverAuth");
    add_extension(server, ca, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    add_extension(server, ca, NID_subject_key_identifier, "hash");
    add_extension(server, ca, NID_authority_key_identifier, "keyid:always");
    // Signing comes last because the signature covers the names, key and extensions; a later
    // change would invalidate it.
    sign(server, material.ca_key.get(), "signing the server certificate");

    material.ca_pem = to_pem(ca);
    return material;
}

}  // namespace tamsel::mirror
