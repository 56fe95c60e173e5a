#pragma once
// The certificate authorities every HTTPS transfer trusts. On Linux one store of trusted
// certificates is parsed once and shared by every connection's TLS context: left to itself
// libcurl reads and parses the bundle for each new connection, and parallel connections all
// start before its own cache holds anything (about 50 ms of CPU each for a system bundle).
// On Windows Schannel verifies against the system's store; a bundle is read only when named.
#include <curl/curl.h>

#include <memory>

#include "net/settings.h"

namespace tamsel::net {

class CertificateStore {
  public:
    explicit CertificateStore(CertificateLocations locations);
    ~CertificateStore();
    CertificateStore(const CertificateStore&) = delete;
    CertificateStore& operator=(const CertificateStore&) = delete;

    // Sets up the certificate authorities of one transfer. A plain http:// transfer needs
    // them only after a redirect to https, which is rare: it does not load the shared store,
    // and libcurl loads the locations itself should it come to TLS. Call before anything else
    // is set on the transfer's certificate authorities.
    void use_for(CURL* easy, bool https);

  private:
    struct Shared;
    CertificateLocations locations_;
    std::unique_ptr<Shared> shared_;  // the store, loaded at the first HTTPS transfer
};

}  // namespace tamsel::net
