// devsim's JSON writer: commas, breaks and escapes in the caller's layout.
#include "devsim/common/json.h"

#include <gtest/gtest.h>

namespace devsim {
namespace {

// The expected text shows the layout rules: Break's text follows the comma that separates members,
// Close's text goes before the bracket, and with no Break members are joined by ", ".
TEST(JsonWriter, LayoutAsTheCallerBreaksIt)
{
    JsonWriter json;
    json.Open('{').Break("\n  ").Key("a").Str("x\"\\\n\x01").Break("\n  ").Key("list").Open('[');
    json.Break("\n    ").Open('{').Key("n").Uint(1).Key("f").Fixed(2.25, 1).Key("ok").Bool(false).Close();
    json.Break("\n    ").Open('{').Key("n").Int(-2).Key("none").Null().Close();
    // An empty array drops its Close text and prints [].
    json.Close("\n  ").Break("\n  ").Key("empty").Open('[').Close("\n  ").Key("inline").Open('[').Str("a").Str("b");
    json.Close().Close("\n");
    // Fixed(2.25, 1) is expected to print 2.2, not 2.3.
    EXPECT_EQ(json.Text(), "{\n  \"a\": \"x\\\"\\\\\\n\\u0001\",\n  \"list\": [\n"
                           "    {\"n\": 1, \"f\": 2.2, \"ok\": false},\n    {\"n\": -2, \"none\": null}\n  ],\n"
                           "  \"empty\": [], \"inline\": [\"a\", \"b\"]\n}");
}

} // namespace
} // namespace devsim
