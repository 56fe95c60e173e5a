// The environment in UTF-8 on Windows: the program's manifest makes UTF-8 the code page of the
// C runtime's narrow environment, which the portable code reads with getenv.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

constexpr const char* kName = "TAMSEL_WIN_TEST_UTF8";
const std::string kValue = "Z:\\tmp\\autorit\xc3\xa9-\xc3\xbc\\ca.pem";  // é, ü
const std::wstring kWideValue = L"Z:\\tmp\\autorit\u00e9-\u00fc\\ca.pem";

std::wstring wide_environment_value() {
    wchar_t buffer[256] = {};
    DWORD length = ::GetEnvironmentVariableW(L"TAMSEL_WIN_TEST_UTF8", buffer, 256);
    return std::wstring(buffer, length);
}

TEST(Utf8Environment, TheProcessCodePageIsUtf8) {
    EXPECT_EQ(::GetACP(), static_cast<UINT>(CP_UTF8));
}

TEST(Utf8Environment, AWideValueReadsAsUtf8) {
    ASSERT_EQ(::_wputenv_s(L"TAMSEL_WIN_TEST_UTF8", kWideValue.c_str()), 0);
    const char* value = std::getenv(kName);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value, kValue);
}

TEST(Utf8Environment, SetenvTakesUtf8AndKeepsAnExistingValueWithoutOverwrite) {
    ASSERT_EQ(::_wputenv_s(L"TAMSEL_WIN_TEST_UTF8", L""), 0);
    ASSERT_EQ(::setenv(kName, kValue.c_str(), 1), 0);
    EXPECT_EQ(wide_environment_value(), kWideValue);
    EXPECT_EQ(std::string(std::getenv(kName)), kValue);

    ASSERT_EQ(::setenv(kName, "other", 0), 0);
    EXPECT_EQ(wide_environment_value(), kWideValue);
    ASSERT_EQ(::setenv(kName, "other", 1), 0);
    EXPECT_EQ(wide_environment_value(), L"other");
    ::_wputenv_s(L"TAMSEL_WIN_TEST_UTF8", L"");
}

}  // namespace
