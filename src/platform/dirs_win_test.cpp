#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include "platform/dirs.h"

namespace tamsel::dirs {
namespace {

namespace stdfs = std::filesystem;

// Sets (or, with nullptr, removes) a variable for the lifetime of the object.
class WideEnv {
  public:
    WideEnv(const wchar_t* name, const wchar_t* value) : name_(name) {
        if (const wchar_t* old = ::_wgetenv(name))
            old_ = old;
        ::_wputenv_s(name, value != nullptr ? value : L"");
    }
    ~WideEnv() { ::_wputenv_s(name_.c_str(), old_ ? old_->c_str() : L""); }
    WideEnv(const WideEnv&) = delete;
    WideEnv& operator=(const WideEnv&) = delete;

  private:
    std::wstring name_;
    std::optional<std::wstring> old_;
};

// Each directory is its variable, read wide, when it is set and not empty.
TEST(DirsWin, EachDirectoryIsItsVariable) {
    struct Case {
        const wchar_t* variable;
        std::function<std::optional<stdfs::path>()> lookup;
    };
    const Case cases[] = {
        {L"USERPROFILE", home},
        {L"APPDATA", application_data},
        {L"LOCALAPPDATA", cache_base},
    };
    // A name outside any single-byte code page.
    const wchar_t* value = L"C:\\Users\\pl\u00e4yer \u65e5\\AppData";
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.variable)));
        {
            WideEnv set(c.variable, value);
            EXPECT_EQ(c.lookup(), stdfs::path(value));
        }
        for (const wchar_t* unusable : {L"", static_cast<const wchar_t*>(nullptr)}) {
            WideEnv unset(c.variable, unusable);
            EXPECT_EQ(c.lookup(), std::nullopt);
        }
    }
}

}  // namespace
}  // namespace tamsel::dirs
