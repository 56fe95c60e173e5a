#pragma once
// What one run's transfers work with: the endpoints, the limits and the certificate
// authorities. settings_from_environment() is the one place in net/ that reads the
// environment; everything else is handed a Settings.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tamsel::net {

// Built-in base URLs (scheme and host, no trailing "/"). The first three can be overridden
// by TAMSEL_MANIFEST_URL, TAMSEL_META_URL and TAMSEL_MAVEN_URL when set and non-empty.
inline constexpr std::string_view MANIFEST_BASE_URL = "https://versions.tamselmc.net";
inline constexpr std::string_view META_BASE_URL = "https://meta.tamselmc.net";
inline constexpr std::string_view MAVEN_BASE_URL = "https://maven.tamselmc.net";
inline constexpr std::string_view MOD_PAGE_URL = "https://tamselmc.net/mods/standard-libraries";

// The effective base URLs of the remote services.
struct Endpoints {
    std::string manifest = std::string(MANIFEST_BASE_URL);
    std::string meta = std::string(META_BASE_URL);
    std::string maven = std::string(MAVEN_BASE_URL);

    // The project's Maven repository: maven + "/releases".
    std::string maven_repository() const { return maven + "/releases"; }
};

// What every transfer works under.
struct Limits {
    // A connection not established within this fails with kind "timeout".
    long connect_seconds = 30;
    // A transfer that receives no byte for this long fails with kind "timeout".
    long stall_seconds = 60;
    // How many more times a transient failure is sent again.
    int retries = 0;
};

// The certificate authorities to trust instead of the system's; empty: the system's.
struct CertificateLocations {
    std::string file;
    std::string directory;
};

struct Settings {
    Endpoints endpoints;
    Limits limits;
    CertificateLocations certificates;
    // The user's cache of documents, files and probes; none: nothing is kept between runs.
    std::optional<std::filesystem::path> cache_directory;
    // No socket is opened: documents and files come from the cache or the target only.
    bool offline = false;
};

// The settings from TAMSEL_MANIFEST_URL, TAMSEL_META_URL, TAMSEL_MAVEN_URL,
// TAMSEL_CONNECT_TIMEOUT (1 or more, default 30), TAMSEL_STALL_TIMEOUT (1 or more, default
// 60), TAMSEL_RETRIES (0 to 10, default 0), SSL_CERT_FILE (or CURL_CA_BUNDLE) and
// SSL_CERT_DIR, TAMSEL_CACHE_DIR (see cache_directory_from_environment) and TAMSEL_OFFLINE
// ("1" turns it on). A limit that is not valid is warned about and its default applies.
Settings settings_from_environment();

// $TAMSEL_CACHE_DIR when set (none when set and empty), else "tamsel-installer" under the
// user's cache base ("tamsel-installer\cache" under %LOCALAPPDATA% on Windows); none when the
// system names no cache base.
std::optional<std::filesystem::path> cache_directory_from_environment();

// Once at start-up, before any other thread exists (it may set the environment): lets an
// upper-case HTTP_PROXY serve http:// requests when http_proxy is unset and the process is
// not a CGI script (REQUEST_METHOD unset).
void init_process();

// Percent-encodes remote text for use as one URL path segment (RFC 3986 unreserved
// characters, plus sub-delims, ":" and "@", stay as they are).
std::string encode_path_segment(std::string_view text);

}  // namespace tamsel::net
