#include "platform/registry.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tamsel::registry {
namespace {

TEST(RegistryWin, ReadsSubkeysAndTextValues) {
    std::vector<std::string> software = subkeys("SOFTWARE");
    EXPECT_NE(std::find(software.begin(), software.end(), "Microsoft"), software.end());
    auto version = text_value("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "CurrentVersion");
    ASSERT_TRUE(version);
    EXPECT_FALSE(version->empty());
    EXPECT_EQ(subkeys("SOFTWARE\\No Such Vendor"), std::vector<std::string>{});
    EXPECT_EQ(text_value("SOFTWARE\\No Such Vendor", "JavaHome"), std::nullopt);
    // A value that is no text.
    EXPECT_EQ(text_value("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "InstallDate"),
              std::nullopt);
}

}  // namespace
}  // namespace tamsel::registry
