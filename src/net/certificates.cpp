#include "net/certificates.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <mutex>

namespace tamsel::net {
namespace {

struct X509StoreDeleter {
    void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};

CURLcode use_shared_store(CURL*, void* ssl_context, void* store) {
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_context), static_cast<X509_STORE*>(store));
    return CURLE_OK;
}

}  // namespace

struct CertificateStore::Shared {
    // Null when the locations cannot be loaded here; libcurl then loads them itself and
    // reports the failure in its own words.
    std::unique_ptr<X509_STORE, X509StoreDeleter> store;
    std::once_flag loaded;
};

CertificateStore::CertificateStore(CertificateLocations locations)
    : locations_(std::move(locations)), shared_(std::make_unique<Shared>()) {}

CertificateStore::~CertificateStore() = default;

void CertificateStore::use_for(CURL* easy, bool https) {
    if (https) {
        std::call_once(shared_->loaded, [&] {
            CertificateLocations locations = locations_;
            char* built_in_file = nullptr;
            char* built_in_directory = nullptr;
            // Nothing is set on the transfer yet: it still names libcurl's built-in locations.
            curl_easy_getinfo(easy, CURLINFO_CAINFO, &built_in_file);
            curl_easy_getinfo(easy, CURLINFO_CAPATH, &built_in_directory);
            if (locations.file.empty() && built_in_file != nullptr)
                locations.file = built_in_file;
            if (locations.directory.empty() && built_in_directory != nullptr)
                locations.directory = built_in_directory;
            std::unique_ptr<X509_STORE, X509StoreDeleter> loaded(X509_STORE_new());
            bool usable = loaded != nullptr;
            if (usable && !locations.file.empty())
                usable = X509_STORE_load_file(loaded.get(), locations.file.c_str()) == 1;
            if (usable && !locations.directory.empty())
                usable = X509_STORE_load_path(loaded.get(), locations.directory.c_str()) == 1;
            ERR_clear_error();
            if (usable)
                shared_->store = std::move(loaded);
        });
    }
    if (X509_STORE* store = https ? shared_->store.get() : nullptr) {
        if (curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, use_shared_store) == CURLE_OK) {
            curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, store);
            // The store already holds them: libcurl must not load them again.
            curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
            curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
            return;
        }
    }
    if (!locations_.file.empty())
        curl_easy_setopt(easy, CURLOPT_CAINFO, locations_.file.c_str());
    if (!locations_.directory.empty())
        curl_easy_setopt(easy, CURLOPT_CAPATH, locations_.directory.c_str());
}

}  // namespace tamsel::net
