#include "net/settings.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <charconv>
#include <cstdlib>

#include "platform/dirs.h"
#include "platform/log.h"

namespace tamsel::net {
namespace {

constexpr std::string_view kTarget = "tamsel_installer::net";

std::string env_value(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::string base_url(const char* variable, std::string_view built_in) {
    std::string value = env_value(variable);
    if (value.empty())
        return std::string(built_in);
    while (value.size() > 1 && value.back() == '/')
        value.pop_back();
    return value;
}

// A whole number from `low` to `high`, or `fallback` (with a warning when the variable holds
// something else).
long whole_number(const char* name, long low, long high, long fallback, std::string_view expected) {
    std::string text = env_value(name);
    if (text.empty())
        return fallback;
    long value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    bool digits_only = text.find_first_not_of("0123456789") == std::string::npos;
    if (digits_only && error == std::errc() && end == text.data() + text.size() && value >= low &&
        value <= high)
        return value;
    log::warn(kTarget, "Ignoring {}='{}': expected {}; using {}", name, text, expected, fallback);
    return fallback;
}

}  // namespace

Settings settings_from_environment() {
    Settings settings;
    settings.endpoints.manifest = base_url("TAMSEL_MANIFEST_URL", MANIFEST_BASE_URL);
    settings.endpoints.meta = base_url("TAMSEL_META_URL", META_BASE_URL);
    settings.endpoints.maven = base_url("TAMSEL_MAVEN_URL", MAVEN_BASE_URL);
    settings.limits.connect_seconds = whole_number("TAMSEL_CONNECT_TIMEOUT", 1, 2147483, 30,
                                                   "a whole number of seconds, at least 1");
    settings.limits.stall_seconds = whole_number("TAMSEL_STALL_TIMEOUT", 1, 2147483, 60,
                                                 "a whole number of seconds, at least 1");
    settings.limits.retries =
        static_cast<int>(whole_number("TAMSEL_RETRIES", 0, 10, 0, "a whole number from 0 to 10"));
    settings.certificates = {env_value("SSL_CERT_FILE"), env_value("SSL_CERT_DIR")};
    if (settings.certificates.file.empty())
        settings.certificates.file = env_value("CURL_CA_BUNDLE");
    settings.cache_directory = cache_directory_from_environment();
    settings.offline = env_value("TAMSEL_OFFLINE") == "1";
    return settings;
}

std::optional<std::filesystem::path> cache_directory_from_environment() {
    if (auto named = dirs::path_variable("TAMSEL_CACHE_DIR"))
        return named->empty() ? std::nullopt : named;
    auto base = dirs::cache_base();
    if (!base)
        return std::nullopt;
#ifdef _WIN32
    return *base / "tamsel-installer" / "cache";
#else
    return *base / "tamsel-installer";
#endif
}

void init_process() {
    // libcurl ignores upper-case HTTP_PROXY on purpose: under CGI it can come from a request
    // header. Outside CGI it is a user setting, handed to libcurl as its own http_proxy, which
    // it applies to http:// URLs only (redirect hops included) and subject to no_proxy. A set
    // http_proxy, even an empty one ("no proxy"), wins.
    const char* upper = std::getenv("HTTP_PROXY");
    if (upper != nullptr && *upper != '\0' && std::getenv("http_proxy") == nullptr &&
        std::getenv("REQUEST_METHOD") == nullptr)
        ::setenv("http_proxy", upper, 0);
}

std::string encode_path_segment(std::string_view text) {
    // A segment of only dots would be read as "this" or "parent" directory.
    if (text == "." || text == "..") {
        std::string dots;
        for (std::size_t i = 0; i < text.size(); ++i)
            dots += "%2E";
        return dots;
    }
    constexpr std::string_view kept =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~!$&'()*+,;=:@";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (kept.find(c) != std::string_view::npos) {
            out += c;
        } else {
            out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
        }
    }
    return out;
}

}  // namespace tamsel::net
