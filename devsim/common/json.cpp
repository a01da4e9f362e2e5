// devsim's JSON writer; see json.h.
#include "devsim/common/json.h"

#include <cstdio>

namespace devsim {

std::string JsonQuote(std::string_view s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            if (c < 0x20) {
                char escaped[8];
                snprintf(escaped, sizeof escaped, "\\u%04x", c);
                out += escaped;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

// Writes the separator in front of a member: nothing for the value right after a key, otherwise a
// comma when the container already holds a member, then the pending Break or a blank. Open('{'),
// Key("a"), Uint(1), Key("b"), Uint(2), Close() gives {"a": 1, "b": 2}.
void JsonWriter::Member()
{
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (!open_.empty()) {
        if (filled_.back())
            out_ += ",";
        if (haveBreak_)
            out_ += break_;
        else if (filled_.back())
            out_ += " ";
        filled_.back() = true;
    }
    haveBreak_ = false;
}

JsonWriter &JsonWriter::Open(char bracket)
{
    Member();
    out_ += bracket;
    // Stores the matching closing bracket, so Close needs no lookup.
    open_.push_back(bracket == '{' ? '}' : ']');
    filled_.push_back(false);
    return *this;
}

JsonWriter &JsonWriter::Close(std::string_view before)
{
    if (open_.empty())
        return *this;
    if (filled_.back())
        out_ += before;
    out_ += open_.back();
    open_.pop_back();
    filled_.pop_back();
    // A Break set just before Close is dropped, so it does not carry over into the parent's next
    // member.
    haveBreak_ = false;
    return *this;
}

JsonWriter &JsonWriter::Key(std::string_view key)
{
    Member();
    out_ += JsonQuote(key) + ": ";
    afterKey_ = true;
    return *this;
}

JsonWriter &JsonWriter::Scalar(const std::string &text)
{
    Member();
    out_ += text;
    return *this;
}

JsonWriter &JsonWriter::Str(std::string_view value) { return Scalar(JsonQuote(value)); }
JsonWriter &JsonWriter::Uint(uint64_t value) { return Scalar(std::to_string(value)); }
JsonWriter &JsonWriter::Int(int64_t value) { return Scalar(std::to_string(value)); }
JsonWriter &JsonWriter::Bool(bool value) { return Scalar(value ? "true" : "false"); }
JsonWriter &JsonWriter::Null() { return Scalar("null"); }

JsonWriter &JsonWriter::Fixed(double value, int decimals)
{
    char text[64];
    // Fixed(3.14159, 2) writes 3.14.
    snprintf(text, sizeof text, "%.*f", decimals, value);
    return Scalar(text);
}

JsonWriter &JsonWriter::Break(std::string_view whitespace)
{
    break_ = whitespace;
    haveBreak_ = true;
    return *this;
}

} // namespace devsim
