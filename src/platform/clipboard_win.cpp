// The Windows clipboard, set directly as CF_UNICODETEXT.
#include <windows.h>

#include <cstring>

#include "platform/clipboard.h"
#include "platform/utf16_win.h"

namespace tamsel::clipboard {
namespace {

// Closes the clipboard on every return from set_text, but only if the open succeeded. Inside this
// namespace the struct hides the Win32 function of the same name, so the API call needs its
// leading "::".
struct OpenClipboard {
    bool open = false;
    OpenClipboard() : open(::OpenClipboard(nullptr) != 0) {}
    OpenClipboard(const OpenClipboard&) = delete;
    OpenClipboard& operator=(const OpenClipboard&) = delete;
    ~OpenClipboard() {
        if (open)
            ::CloseClipboard();
    }
};

}  // namespace

Status set_text(std::string_view utf8_text) {
    std::wstring text = utf16::from_utf8(utf8_text);
    // The extra unit is the terminating zero that marks the end of CF_UNICODETEXT: "ab" takes (2 +
    // 1) * 2 = 6 bytes.
    std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
    // SetClipboardData needs movable global memory. Filling it before the clipboard is opened
    // means a failed allocation leaves the old contents in place.
    HGLOBAL memory = ::GlobalAlloc(GMEM_MOVEABLE, bytes);
    if (memory == nullptr)
        return fail("Failed to allocate clipboard memory");
    void* target = ::GlobalLock(memory);
    std::memcpy(target, text.c_str(), bytes);
    ::GlobalUnlock(memory);

    OpenClipboard clipboard;
    if (!clipboard.open) {
        ::GlobalFree(memory);
        return fail("Failed to open the clipboard");
    }
    ::EmptyClipboard();
    // On success the clipboard owns the memory.
    if (::SetClipboardData(CF_UNICODETEXT, memory) == nullptr) {
        ::GlobalFree(memory);
        return fail("Failed to set the clipboard text");
    }
    return {};
}

}  // namespace tamsel::clipboard
