/*
 * Table-driven tests for reading the settings from the environment and for encoding path segments.
 * Each settings case puts its variables in place with ScopedEnv guards, calls the reader while the
 * guards live, and compares the outcome with the row's expected values. The environment is shared
 * by the whole process, so a variable a case relies on has to be pinned, even if only to unset; a
 * value from the developer's shell would otherwise change the result. The encoding cases are plain
 * input and output pairs.
 */
#include "net/settings.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/log.h"
#include "support/captured_log.h"
#include "support/files.h"

namespace tamsel::net {
namespace {

using tamsel::testing::ScopedEnv;

// What the logger writes at warning level and above while it lives.
struct CapturedWarnings : tamsel::testing::CapturedLog {
    // The filter has to let through the target tamsel_installer::net, where whole_number() logs;
    // otherwise the warned cases would find no text.
    CapturedWarnings() : CapturedLog("tamsel_installer=warn") {}
};

using Variables = std::map<std::string, std::string>;

// The settings with the URL and certificate variables unset but for those in `set`.
Settings settings_under(const Variables& set) {
    // The guards have to outlive the call below, so they are kept in a vector instead of ending
    // with each loop pass. Variables outside this list, such as the limits, keep whatever the
    // process has, so callers should look only at the endpoints and the certificates.
    std::vector<std::unique_ptr<ScopedEnv>> scoped;
    for (const char* name : {"TAMSEL_MANIFEST_URL", "TAMSEL_META_URL", "TAMSEL_MAVEN_URL",
                             "SSL_CERT_FILE", "CURL_CA_BUNDLE", "SSL_CERT_DIR"}) {
        // A name missing from the map becomes nullopt, which unsets the variable, while a name
        // mapped to "" is set to an empty text. The "empty" rows depend on that difference.
        auto found = set.find(name);
        scoped.push_back(std::make_unique<ScopedEnv>(
            name, found == set.end() ? std::nullopt : std::optional(found->second)));
    }
    return settings_from_environment();
}

TEST(SettingsFromEnvironment, BaseUrlsAreBuiltInUnlessOverridden) {
    struct Case {
        const char* label;
        Variables env;
        std::string manifest, meta, maven;
    };
    const std::string manifest(MANIFEST_BASE_URL), meta(META_BASE_URL), maven(MAVEN_BASE_URL);
    const std::vector<Case> cases = {
        {"unset", {}, manifest, meta, maven},
        {"empty",
         {{"TAMSEL_MANIFEST_URL", ""}, {"TAMSEL_META_URL", ""}, {"TAMSEL_MAVEN_URL", ""}},
         manifest,
         meta,
         maven},
        {"set",
         {{"TAMSEL_MANIFEST_URL", "http://127.0.0.1:1"},
          {"TAMSEL_META_URL", "http://m/meta"},
          {"TAMSEL_MAVEN_URL", "http://m/maven"}},
         "http://127.0.0.1:1",
         "http://m/meta",
         "http://m/maven"},
        {"trailing slashes dropped",
         {{"TAMSEL_MANIFEST_URL", "http://a/"},
          {"TAMSEL_META_URL", "http://m/meta///"},
          {"TAMSEL_MAVEN_URL", "http://m/maven/"}},
         "http://a",
         "http://m/meta",
         "http://m/maven"},
        {"one set, the others built in",
         {{"TAMSEL_META_URL", "http://m"}},
         manifest,
         "http://m",
         maven},
    };
    for (const Case& c : cases) {
        Endpoints endpoints = settings_under(c.env).endpoints;
        EXPECT_EQ(endpoints.manifest, c.manifest) << c.label;
        EXPECT_EQ(endpoints.meta, c.meta) << c.label;
        EXPECT_EQ(endpoints.maven, c.maven) << c.label;
        EXPECT_EQ(endpoints.maven_repository(), c.maven + "/releases") << c.label;
    }
}

TEST(SettingsFromEnvironment, InvalidLimitsFallBackToTheDefaultWithAWarning) {
    // All three limits stay unset for the whole test, so that a row which sets one of them sees
    // the defaults for the other two.
    ScopedEnv connect("TAMSEL_CONNECT_TIMEOUT", nullptr), stall("TAMSEL_STALL_TIMEOUT", nullptr),
        retries("TAMSEL_RETRIES", nullptr);
    struct Case {
        const char* variable;
        std::optional<std::string> value;
        Limits expected;  // {connect, stall, retries}
        bool warned;
    };
    // The rows sit on the edges of the accepted ranges: 2147483 passes and 2147484 does not, 10
    // retries pass and 11 do not. "-5" parses as a number but fails the digits-only check, and
    // "5s" and "1.5" fail because of the characters after the first digit. The twenty-digit text
    // is all digits but too large for a long, so from_chars reports an error. Unset and empty are
    // not mistakes and give the default silently.
    const std::vector<Case> cases = {
        {"TAMSEL_CONNECT_TIMEOUT", std::nullopt, {30, 60, 0}, false},
        {"TAMSEL_CONNECT_TIMEOUT", "", {30, 60, 0}, false},
        {"TAMSEL_CONNECT_TIMEOUT", "5", {5, 60, 0}, false},
        {"TAMSEL_CONNECT_TIMEOUT", "1", {1, 60, 0}, false},
        {"TAMSEL_CONNECT_TIMEOUT", "2147483", {2147483, 60, 0}, false},
        {"TAMSEL_CONNECT_TIMEOUT", "2147484", {30, 60, 0}, true},
        {"TAMSEL_CONNECT_TIMEOUT", "0", {30, 60, 0}, true},
        {"TAMSEL_CONNECT_TIMEOUT", "-5", {30, 60, 0}, true},
        {"TAMSEL_CONNECT_TIMEOUT", "+5", {30, 60, 0}, true},
        {"TAMSEL_CONNECT_TIMEOUT", " 5", {30, 60, 0}, true},
        {"TAMSEL_CONNECT_TIMEOUT", "5s", {30, 60, 0}, true},
        {"TAMSEL_CONNECT_TIMEOUT", "99999999999999999999", {30, 60, 0}, true},
        {"TAMSEL_STALL_TIMEOUT", "7", {30, 7, 0}, false},
        {"TAMSEL_STALL_TIMEOUT", "0", {30, 60, 0}, true},
        {"TAMSEL_STALL_TIMEOUT", "1.5", {30, 60, 0}, true},
        {"TAMSEL_RETRIES", "0", {30, 60, 0}, false},
        {"TAMSEL_RETRIES", "10", {30, 60, 10}, false},
        {"TAMSEL_RETRIES", "11", {30, 60, 0}, true},
        {"TAMSEL_RETRIES", "three", {30, 60, 0}, true},
    };
    for (const Case& c : cases) {
        const std::string label = std::string(c.variable) + "=" + c.value.value_or("<unset>");
        // Ends with each pass, so one row's value does not reach the next. The log capture starts
        // after it and before the settings are read.
        ScopedEnv set(c.variable, c.value);
        CapturedWarnings log;
        Limits limits = settings_from_environment().limits;
        std::string text = log.text();
        EXPECT_EQ(limits.connect_seconds, c.expected.connect_seconds) << label;
        EXPECT_EQ(limits.stall_seconds, c.expected.stall_seconds) << label;
        EXPECT_EQ(limits.retries, c.expected.retries) << label;
        if (c.warned) {
            // Reading *c.value needs a value in each warned row. That holds, because an unset
            // variable returns the fallback before the warning is reached.
            const std::string warning =
                "Ignoring " + std::string(c.variable) + "='" + *c.value + "': expected ";
            EXPECT_NE(text.find(warning), std::string::npos) << label << ": " << text;
            EXPECT_NE(text.find("; using "), std::string::npos) << label << ": " << text;
        } else {
            // The whole captured text must be empty, so a warning about some other variable would
            // fail the row too.
            EXPECT_EQ(text, "") << label;
        }
    }
}

TEST(SettingsFromEnvironment, SslCertFileWinsOverCurlCaBundle) {
    struct Case {
        const char* label;
        Variables env;
        CertificateLocations expected;
    };
    // CURL_CA_BUNDLE is consulted only when the file is still empty after SSL_CERT_FILE, so an
    // empty SSL_CERT_FILE does not block it. The directory has no such fallback and is filled
    // independently of the file.
    const std::vector<Case> cases = {
        {"none", {}, {"", ""}},
        {"SSL_CERT_FILE", {{"SSL_CERT_FILE", "/a.pem"}}, {"/a.pem", ""}},
        {"CURL_CA_BUNDLE", {{"CURL_CA_BUNDLE", "/b.pem"}}, {"/b.pem", ""}},
        {"both", {{"SSL_CERT_FILE", "/a.pem"}, {"CURL_CA_BUNDLE", "/b.pem"}}, {"/a.pem", ""}},
        {"empty SSL_CERT_FILE",
         {{"SSL_CERT_FILE", ""}, {"CURL_CA_BUNDLE", "/b.pem"}},
         {"/b.pem", ""}},
        {"SSL_CERT_DIR", {{"SSL_CERT_DIR", "/certs"}}, {"", "/certs"}},
        {"file and directory",
         {{"CURL_CA_BUNDLE", "/b.pem"}, {"SSL_CERT_DIR", "/certs"}},
         {"/b.pem", "/certs"}},
    };
    for (const Case& c : cases) {
        CertificateLocations got = settings_under(c.env).certificates;
        EXPECT_EQ(got.file, c.expected.file) << c.label;
        EXPECT_EQ(got.directory, c.expected.directory) << c.label;
    }
}

TEST(SettingsFromEnvironment, CacheDirectoryIsNamedOrUnderTheUserCacheOrOff) {
    struct Case {
        const char* label;
        std::optional<std::string> named, xdg, home;
        std::optional<std::filesystem::path> expected;
    };
    // A directory named by TAMSEL_CACHE_DIR is used as it stands, while one found through the
    // user's cache base gets "tamsel-installer" appended. Set and empty yields no cache even
    // though a base is available. The expected paths follow the non-Windows branch.
    const std::vector<Case> cases = {
        {"named", "/c", "/x", "/h", "/c"},
        {"set and empty turns it off", "", "/x", "/h", std::nullopt},
        {"XDG cache home", std::nullopt, "/x", "/h", "/x/tamsel-installer"},
        {"relative XDG ignored", std::nullopt, "rel", "/h", "/h/.cache/tamsel-installer"},
        {"home", std::nullopt, std::nullopt, "/h", "/h/.cache/tamsel-installer"},
    };
    for (const Case& c : cases) {
        ScopedEnv named("TAMSEL_CACHE_DIR", c.named), xdg("XDG_CACHE_HOME", c.xdg),
            home("HOME", c.home);
        EXPECT_EQ(cache_directory_from_environment(), c.expected) << c.label;
    }
}

TEST(SettingsFromEnvironment, OfflineOnlyWithOne) {
    // The first element spells out the pair type because the type of the list is deduced from it;
    // the other rows are converted to it. Only the exact text "1" counts, so "yes" leaves offline
    // off.
    for (auto [value, expected] : {std::pair<std::optional<std::string>, bool>{std::nullopt, false},
                                   {"", false},
                                   {"0", false},
                                   {"yes", false},
                                   {"1", true}}) {
        ScopedEnv offline("TAMSEL_OFFLINE", value);
        EXPECT_EQ(settings_from_environment().offline, expected) << value.value_or("<unset>");
    }
}

TEST(EncodePathSegment, KeepsVersionTextsAndEncodesTheRest) {
    struct Case {
        std::string_view in, out;
    };
    // "." and ".." are encoded only when they are the whole segment: "../up" keeps its dots, since
    // encoding the slash already holds it to one segment, and "..." has no special meaning. A
    // literal "%" becomes "%25", so it cannot be read as the start of an escape. Text outside
    // ASCII is encoded byte by byte, which turns the two bytes C3 A9 into two escapes.
    const Case cases[] = {
        {"1.8.9", "1.8.9"},
        {"0.16.10+build.3", "0.16.10+build.3"},
        {"b1.7.3-client", "b1.7.3-client"},
        {"13w12~", "13w12~"},
        {"a:b@c!$&'()*,;=", "a:b@c!$&'()*,;="},
        {"a b", "a%20b"},
        {"x?y#z", "x%3Fy%23z"},
        {"../up", "..%2Fup"},
        {"100%", "100%25"},
        {".", "%2E"},
        {"..", "%2E%2E"},
        {"...", "..."},
        {"\xC3\xA9", "%C3%A9"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(encode_path_segment(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tamsel::net
