#pragma once
// Documents shared within one run. While a run is open every URL is fetched at most once:
// a fetch can be started as soon as its URL is known (prefetch) and a later fetch of the
// same URL waits for that transfer. Bodies and failures are kept until the run ends.
// Downloads (library jars, the server jar) do not belong here: their bodies are not kept.
#include <memory>
#include <string>

#include "errors.h"
#include "net/net.h"
#include "platform/json.h"

namespace tamsel::net {

// Opens a run for the scope it lives in. Runs nest; the outermost one owns the documents.
// When it ends, the prefetches still going are cancelled and waited for, and every document
// is forgotten. Open and close runs on one thread.
class DocumentRun {
  public:
    DocumentRun();
    ~DocumentRun();
    DocumentRun(const DocumentRun&) = delete;
    DocumentRun& operator=(const DocumentRun&) = delete;
};

// Starts fetching `url` in the background unless this run already fetched or started it.
// Outside a run it does nothing. Its failure is only seen by a later fetch_document. With
// `arriving` the body can be read while it arrives; true when this call started the fetch.
bool prefetch(const std::string& url, std::shared_ptr<ArrivingBody> arriving = nullptr);

using Body = std::shared_ptr<const std::string>;

// The body of `url`: this run's one transfer of it (waiting while it is still going), or a GET
// made now on the calling thread. Outside a run: a plain get().
Result<Body> fetch_document(const std::string& url);

// fetch_document and parse_body.
Result<json::Value> fetch_document_value(const std::string& url);

// fetch_document and decode_body.
template <class T>
Result<T> fetch_document_json(const std::string& url) {
    auto body = fetch_document(url);
    if (!body)
        return std::unexpected(body.error());
    return decode_body<T>(url, **body);
}

}  // namespace tamsel::net
