#include "platform/crypto.h"

#include <openssl/evp.h>

#include <new>

namespace tamsel::crypto {
namespace {

// Fetched once: OpenSSL 3 looks a digest given as EVP_sha1() up in its providers again at
// every initialisation. Never freed, like OpenSSL's own tables.
const EVP_MD* sha1_digest() {
    static const EVP_MD* const digest = [] {
        EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA1", nullptr);
        return fetched != nullptr ? fetched : EVP_sha1();
    }();
    return digest;
}

EVP_MD_CTX* md_context(const std::unique_ptr<void, Sha1::ContextDeleter>& context) {
    return static_cast<EVP_MD_CTX*>(context.get());
}

}  // namespace

std::string sha1_hex(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, sha1_digest(), nullptr);
    return detail::lower_hex({digest, length});
}

void Sha1::ContextDeleter::operator()(void* context) const {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context));
}

Sha1::Sha1() : context_(EVP_MD_CTX_new()) {
    if (!context_ || EVP_DigestInit_ex(md_context(context_), sha1_digest(), nullptr) != 1)
        throw std::bad_alloc();
}

void Sha1::update(std::string_view data) {
    EVP_DigestUpdate(md_context(context_), data.data(), data.size());
}

std::string Sha1::finish_hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(md_context(context_), digest, &length);
    return detail::lower_hex({digest, length});
}

std::string base64_unpadded(std::span<const unsigned char> data) {
    // EVP_EncodeBlock writes one unwrapped line, unlike the BIO and EVP_EncodeUpdate paths.
    std::string out(4 * ((data.size() + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                            static_cast<int>(data.size()));
    out.resize(static_cast<size_t>(n));
    while (!out.empty() && out.back() == '=')
        out.pop_back();
    return out;
}

}  // namespace tamsel::crypto
