#pragma once

// devsim's one JSON writer. Members come out in the order they are written;
// the caller says where a line breaks (Break), the writer puts the commas,
// the ": " after keys and a blank between members on one line. There is no
// reader: devsim reads its appliances, not its own reports.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace devsim {

// s as a JSON string, quotes included; control bytes escaped.
std::string JsonQuote(std::string_view s);

class JsonWriter {
public:
    JsonWriter &Open(char bracket); // '{' or '['
    // Closes the innermost object or array; before: the text in front of
    // the bracket (a line break and indent), when it held a member.
    JsonWriter &Close(std::string_view before = "");
    JsonWriter &Key(std::string_view key);
    JsonWriter &Str(std::string_view value);
    JsonWriter &Uint(uint64_t value);
    JsonWriter &Int(int64_t value);
    JsonWriter &Bool(bool value);
    JsonWriter &Null();
    // value with this many decimals ("%.1f")
    JsonWriter &Fixed(double value, int decimals);
    // Whitespace in front of the next member instead of a blank.
    JsonWriter &Break(std::string_view whitespace);
    const std::string &Text() const { return out_; }

private:
    void Member();
    JsonWriter &Scalar(const std::string &text);
    std::string out_;
    std::vector<char> open_; // brackets not yet closed
    std::vector<bool> filled_; // each holds a member already
    std::string break_;
    bool haveBreak_ = false, afterKey_ = false;
};

} // namespace devsim
