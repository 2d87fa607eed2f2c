// The launcher's JSON document model: the manifest, the seal, bundle records and the three state
// files are all read and written through it, and Info.plist is read into it.
//
// Reading follows RFC 8259 strictly, because every byte it sees may come from a hostile package
// or a tampered state file: the text must be valid UTF-8 (an escaped lone surrogate is refused),
// an object may not name a key twice, nesting stops at kJsonMaxDepth, and nothing is allocated
// beyond what the input itself holds. Integers that fit 64 bits stay exact (sizes and modes are
// compared as integers); other numbers become doubles. Equality is by value: member names and
// strings byte for byte, numbers by value. Writing sorts the keys of every object by their bytes
// and adds no white space, so one document has exactly one serialisation.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvelan {

inline constexpr int kJsonMaxDepth = 128;

enum class JsonKind { Null, Bool, Integer, Real, String, Array, Object };

struct JsonValue {
    JsonKind kind = JsonKind::Null;
    bool boolean = false;
    // An integer in [-2^63, 2^64): the magnitude and its sign.
    uint64_t magnitude = 0;
    bool negative = false;
    double real = 0;
    std::string text;
    std::vector<JsonValue> items;
    std::map<std::string, JsonValue> members;

    static JsonValue Null() { return {}; }
    static JsonValue Bool(bool value);
    static JsonValue Unsigned(uint64_t value);
    static JsonValue String(std::string value);
    static JsonValue Array() { JsonValue v; v.kind = JsonKind::Array; return v; }
    static JsonValue Object() { JsonValue v; v.kind = JsonKind::Object; return v; }

    bool IsObject() const { return kind == JsonKind::Object; }
    bool IsString() const { return kind == JsonKind::String; }
    bool IsArray() const { return kind == JsonKind::Array; }
    bool IsNull() const { return kind == JsonKind::Null; }
    bool IsNumber() const { return kind == JsonKind::Integer || kind == JsonKind::Real; }

    // The member of an object, or nullptr (also when this is not an object). Borrowed.
    const JsonValue *Find(std::string_view key) const;
    // The string member's text, or nullptr when it is missing or not a string. Borrowed.
    const std::string *FindString(std::string_view key) const;
};

// Parses a whole document. False on any deviation from the grammar, invalid UTF-8, a duplicate
// key, nesting deeper than kJsonMaxDepth, or trailing bytes other than white space.
[[nodiscard]] bool JsonParse(std::string_view text, JsonValue &out);

// Serialises with sorted keys and no white space.
std::string JsonWrite(const JsonValue &value);

bool JsonEqual(const JsonValue &a, const JsonValue &b);

// Decodes one UTF-8 sequence at text[*at]; advances *at and returns the code point, or -1 for an
// invalid, overlong or surrogate sequence.
int32_t Utf8Next(std::string_view text, size_t *at);

// Appends the UTF-8 form of a code point (at most 0x10FFFF, not a surrogate).
void AppendUtf8(std::string &out, uint32_t cp);

}  // namespace quorvelan
