// Writing: the two text forms of a value.
#include "platform/json.h"
#include "platform/json_internal.h"

#include <string>

namespace tamsel::json {
namespace {

// nlohmann writes exponents as "1e+21" and "1.5e-07"; the shortest text that reads back as
// the same number is "1e21" and "1.5e-7". Works on the dumped text: an "e" after a digit
// outside a string is an exponent.
std::string shorten_exponents(const std::string& text) {
    auto at = [&](std::size_t k) { return k < text.size() ? text[k] : '\0'; };
    auto digit = [&](std::size_t k) { return at(k) >= '0' && at(k) <= '9'; };
    std::string out;
    out.reserve(text.size());
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        out += c;
        if (in_string) {
            if (c == '\\')
                out += at(++i);
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if ((c == 'e' || c == 'E') && i > 0 && digit(i - 1)) {
            if (at(i + 1) == '+')
                ++i;
            else if (at(i + 1) == '-')
                out += text[++i];
            while (at(i + 1) == '0' && digit(i + 2))
                ++i;
        }
    }
    return out;
}

Result<std::string> dump(const Value& value, int indent) {
    try {
        return shorten_exponents(value.dump(indent));
    } catch (const std::exception& ex) {
        return std::unexpected(Error{detail::strip_exception_id(ex.what())});
    }
}

}  // namespace

Result<std::string> pretty(const Value& value) {
    return dump(value, 2);
}
Result<std::string> compact(const Value& value) {
    return dump(value, -1);
}

}  // namespace tamsel::json
