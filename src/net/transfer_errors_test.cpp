#include "net/transfer_errors.h"

#include <gtest/gtest.h>

#include <string_view>

namespace tamsel::net {
namespace {

TEST(RedactCredentials, HidesPasswordsOfUrlsOnly) {
    struct Case {
        std::string_view in, out;
    };
    const Case cases[] = {
        {"https://user:secret@host/path", "https://user:***@host/path"},
        {"http://user:p%40ss:word@host:8080", "http://user:***@host:8080"},
        {"https://user@host/a@b", "https://user@host/a@b"},
        {"https://host/path?to=a:b@c", "https://host/path?to=a:b@c"},
        {"https://:secret@host", "https://:***@host"},
        {"redirect 'http://a:1@x/' to https://b:2@y/z",
         "redirect 'http://a:***@x/' to https://b:***@y/z"},
        {"no url here: a:b@c", "no url here: a:b@c"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(redact_credentials(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tamsel::net
