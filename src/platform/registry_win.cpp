#include <windows.h>

#include "platform/registry.h"
#include "platform/utf16_win.h"

namespace tamsel::registry {
namespace {

class Key {
  public:
    explicit Key(std::string_view path) {
        std::wstring wide = utf16::from_utf8(path);
        if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, wide.c_str(), 0, KEY_READ | KEY_WOW64_64KEY,
                            &key_) != ERROR_SUCCESS)
            key_ = nullptr;
    }
    ~Key() {
        if (key_ != nullptr)
            ::RegCloseKey(key_);
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    HKEY get() const { return key_; }

  private:
    HKEY key_ = nullptr;
};

}  // namespace

std::vector<std::string> subkeys(std::string_view path) {
    std::vector<std::string> names;
    Key key(path);
    if (key.get() == nullptr)
        return names;
    for (DWORD index = 0;; ++index) {
        wchar_t name[256];
        DWORD length = 256;
        if (::RegEnumKeyExW(key.get(), index, name, &length, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS)
            break;
        names.push_back(utf16::to_utf8(std::wstring_view(name, length)));
    }
    return names;
}

std::optional<std::string> text_value(std::string_view path, std::string_view name) {
    Key key(path);
    if (key.get() == nullptr)
        return std::nullopt;
    std::wstring wide_name = utf16::from_utf8(name);
    DWORD type = 0;
    DWORD bytes = 0;
    if (::RegQueryValueExW(key.get(), wide_name.c_str(), nullptr, &type, nullptr, &bytes) !=
            ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ))
        return std::nullopt;
    std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
    if (::RegQueryValueExW(key.get(), wide_name.c_str(), nullptr, &type,
                           reinterpret_cast<BYTE*>(value.data()), &bytes) != ERROR_SUCCESS)
        return std::nullopt;
    value.resize(bytes / sizeof(wchar_t));
    while (!value.empty() && value.back() == L'\0')
        value.pop_back();
    return utf16::to_utf8(value);
}

}  // namespace tamsel::registry
