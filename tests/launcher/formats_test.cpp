// The launcher's readers of outside bytes: JSON, property lists and bundle-relative paths.
#include <gtest/gtest.h>

#include "inventory.h"
#include "json.h"
#include "plist.h"

using namespace quorvelan;

namespace {

TEST(LauncherJson, StrictReading) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {R"({"a":1,"b":[true,false,null],"c":"\u00e9\ud83d\ude00"})", true},
        {R"({"a":1,"a":2})", false},                  // duplicate key
        {"{\"a\":\"\xff\"}", false},                  // invalid UTF-8
        {"{\"a\":\"\xc0\xaf\"}", false},              // overlong
        {R"({"a":"\ud800"})", false},                 // lone surrogate
        {R"({"a":"\udc00\ud800"})", false},
        {"{\"a\":\"tab\there\"}", false},             // raw control character
        {R"([01])", false},
        {R"([1.])", false},
        {R"([1e400])", false},
        {R"({"a":1} x)", false},
        {R"( [1, 2] )", true},
        {std::string(128, '[') + std::string(128, ']'), true},
        {std::string(129, '[') + std::string(129, ']'), false},
        {"", false},
    };
    for (const auto &[text, valid] : cases) {
        JsonValue value;
        EXPECT_EQ(JsonParse(text, value), valid) << text;
    }
}

TEST(LauncherJson, IntegersStayExactAndEqualityIsByValue) {
    JsonValue a, b, c;
    // The values are the ends of the 64-bit ranges, 2^64 - 1 and -2^63. JsonWrite returns them
    // digit for digit and sorts the keys, so m comes before n.
    ASSERT_TRUE(JsonParse(R"({"n":18446744073709551615,"m":-9223372036854775808})", a));
    EXPECT_EQ(JsonWrite(a), R"({"m":-9223372036854775808,"n":18446744073709551615})");
    // One less than before. As doubles, which hold 53 significant bits, both numbers would round
    // to 2^64 and wrongly compare as equal.
    ASSERT_TRUE(JsonParse(R"({"n":18446744073709551614,"m":-9223372036854775808})", b));
    EXPECT_FALSE(JsonEqual(a, b));
    ASSERT_TRUE(JsonParse(R"({ "x" : 1.0, "y" : "\u0041" })", b));
    ASSERT_TRUE(JsonParse(R"({"y":"A","x":1})", c));
    EXPECT_TRUE(JsonEqual(b, c));
    EXPECT_EQ(JsonWrite(c), R"({"x":1,"y":"A"})");
}

TEST(LauncherPlist, ReadsTheKeysAndRefusesOtherMarkup) {
    const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"x\">\n";
    JsonValue value;
    // The character references come in both forms: hexadecimal 41 is 65, an A, and decimal 66 is a
    // B. References are resolved in keys as well, so A&amp;B is found as A&B.
    ASSERT_TRUE(PlistParse(head + "<plist version=\"1.0\"><dict><!-- c --><key>CFBundleVersion</key><string>7</string>"
                                  "<key>A&amp;B</key><string>&#x41;&#66;&lt;</string><key>n</key><integer>-3</integer>"
                                  "<key>t</key><true/><key>l</key><array><real>1.5</real><data>AA==</data></array></dict></plist>\n",
                           value));
    EXPECT_EQ(*value.FindString("CFBundleVersion"), "7");
    EXPECT_EQ(*value.FindString("A&B"), "AB<");
    // The sign of an integer is kept in a flag of its own.
    EXPECT_TRUE(value.Find("n")->negative);
    // The DOCTYPE in `head` passes, but one that declares entities does not. Duplicate keys are
    // refused as in JSON, and the long integer is above 2^64 - 1, which is 18446744073709551615.
    // The last row opens 200 arrays and closes none.
    const std::vector<std::string> refused = {
        "<!DOCTYPE plist [<!ENTITY e \"x\">]><plist><string>&e;</string></plist>",
        "<plist><string>&unknown;</string></plist>",
        "<plist><dict><key>a</key><string>1</string><key>a</key><string>2</string></dict></plist>",
        "<plist><string><![CDATA[x]]></string></plist>",
        "<plist><string>a</string><string>b</string></plist>",
        "<plist><dict><key>a</key></dict></plist>",
        "<plist><unknown/></plist>",
        "<plist><string>a</plist>",
        "<plist><integer>99999999999999999999</integer></plist>",
        "<plist><string>&#0;</string></plist>",
        "bplist00\x01\x02",
        "{\"CFBundleVersion\":\"1\"}",
        std::string(200, ' ') + "<plist>" + [] { std::string s; for (int i = 0; i < 200; ++i) s += "<array>"; return s; }(),
    };
    for (const std::string &text : refused) EXPECT_FALSE(PlistParse(text, value)) << text;
}

TEST(LauncherPaths, SafeRelative) {
    // A path must start with "Contents/" and name something below it. The limit is 4096 UTF-16
    // units: the prefix has 9, so 4087 letters fit and 4088 do not. The astral character takes two
    // units, so 9 + 4085 + 2 is 4096 and passes, although the same text is 4098 bytes long. One
    // literal is split before its "b" because that letter would otherwise be read as part of the
    // hexadecimal escape.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"Contents/Info.plist", true},
        {"Contents/Resources/caf\xc3\xa9.txt", true},
        {"Contents", false},
        {"Contents/", false},
        {"/Contents/a", false},
        {"Contents//a", false},
        {"Contents/./a", false},
        {"Contents/../a", false},
        {"Contents/a\\b", false},
        {"Contents/a:b", false},
        {"Contents/a\x7f", false},
        {"Contents/a\xc2\x85", false},            // U+0085, Cc
        {"Contents/a\xe2\x80\xae" "b", false},    // U+202E, Cf
        {"Contents/a\xef\xbb\xbf", false},        // U+FEFF, Cf
        {"Contents/\xff", false},                 // not UTF-8
        {"Other/a", false},
        {"Contents/" + std::string(4087, 'a'), true},
        {"Contents/" + std::string(4088, 'a'), false},
        // An astral character counts two UTF-16 units.
        {"Contents/" + std::string(4085, 'a') + "\xf0\x9f\x98\x80", true},
        {"Contents/" + std::string(4086, 'a') + "\xf0\x9f\x98\x80", false},
    };
    for (const auto &[text, safe] : cases) EXPECT_EQ(SafeRelativeText(text), safe) << text;
    // SafeRelative takes a JSON value, so it must also refuse one that is not a string.
    EXPECT_FALSE(SafeRelative(JsonValue::Unsigned(1)));
}

}  // namespace
