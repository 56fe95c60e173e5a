#include "net/certificates.h"

namespace tamsel::net {

struct CertificateStore::Shared {};

CertificateStore::CertificateStore(CertificateLocations locations)
    : locations_(std::move(locations)) {}

CertificateStore::~CertificateStore() = default;

void CertificateStore::use_for(CURL* easy, bool) {
    // Schannel verifies against the system's store; a bundle is read only when one is named.
    if (!locations_.file.empty())
        curl_easy_setopt(easy, CURLOPT_CAINFO, locations_.file.c_str());
    if (!locations_.directory.empty())
        curl_easy_setopt(easy, CURLOPT_CAPATH, locations_.directory.c_str());
}

}  // namespace tamsel::net
