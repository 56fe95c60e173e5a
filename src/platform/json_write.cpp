// Writing: the two text forms of a value.
#include "platform/json.h"
#include "platform/json_internal.h"

#include <optional>
#include <string>
#include <string_view>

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

// Whether `text` is a number of the JSON grammar.
bool is_number_text(std::string_view text) {
    std::size_t i = 0;
    auto next_is = [&](std::string_view any) {
        return i < text.size() && any.find(text[i]) != std::string_view::npos;
    };
    auto digits = [&] {
        std::size_t from = i;
        while (next_is("0123456789"))
            ++i;
        return i > from;
    };
    if (next_is("-"))
        ++i;
    if (next_is("0"))
        ++i;
    else if (!digits())
        return false;
    if (next_is(".")) {
        ++i;
        if (!digits())
            return false;
    }
    if (next_is("eE")) {
        ++i;
        if (next_is("+-"))
            ++i;
        if (!digits())
            return false;
    }
    return i == text.size();
}

// Compact text as Value::dump(-1) writes it, but with kept numbers as their text. Every
// other scalar and every key goes through nlohmann's serializer, so that it comes out as
// compact() writes it.
class KeepingWriter {
  public:
    explicit KeepingWriter(std::string& out)
        : out_(out),
          serializer_(nlohmann::detail::output_adapter<char, std::string>(out), ' '),
          key_(Value::value_t::string) {}

    // Throws nlohmann's exceptions, as dump() does.
    Result<void> write(const Value& value) {
        if (value.is_object()) {
            out_ += '{';
            bool first = true;
            for (const auto& [key, member] : value.get_ref<const Value::object_t&>()) {
                if (!first)
                    out_ += ',';
                first = false;
                key_.get_ref<std::string&>() = key;
                serializer_.dump(key_, false, false, 0);
                out_ += ':';
                if (auto status = write(member); !status)
                    return status;
            }
            out_ += '}';
        } else if (value.is_array()) {
            out_ += '[';
            bool first = true;
            for (const Value& element : value.get_ref<const Value::array_t&>()) {
                if (!first)
                    out_ += ',';
                first = false;
                if (auto status = write(element); !status)
                    return status;
            }
            out_ += ']';
        } else if (auto number = kept_number_text(value)) {
            if (!is_number_text(*number))
                return std::unexpected(Error{"a kept number's text is not a JSON number"});
            out_ += *number;
        } else {
            std::size_t start = out_.size();
            serializer_.dump(value, false, false, 0);
            if (value.is_number_float())
                out_.replace(start, std::string::npos, shorten_exponents(out_.substr(start)));
        }
        return {};
    }

  private:
    std::string& out_;
    nlohmann::detail::serializer<Value> serializer_;
    Value key_;  // a string holding the key being written
};

}  // namespace

std::optional<std::string_view> kept_number_text(const Value& value) {
    if (!value.is_binary())
        return std::nullopt;
    const Value::binary_t& bytes = value.get_binary();
    if (!bytes.has_subtype() || bytes.subtype() != detail::kNumberTextSubtype)
        return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

Result<std::string> compact_keeping_numbers(const Value& value) {
    std::string out;
    try {
        if (auto status = KeepingWriter(out).write(value); !status)
            return std::unexpected(status.error());
    } catch (const std::exception& ex) {
        return std::unexpected(Error{detail::strip_exception_id(ex.what())});
    }
    return out;
}

Result<std::string> pretty(const Value& value) {
    return dump(value, 2);
}
Result<std::string> compact(const Value& value) {
    return dump(value, -1);
}

}  // namespace tamsel::json
