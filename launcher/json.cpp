#include "json.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace quorvelan {

JsonValue JsonValue::Bool(bool value) {
    JsonValue v;
    v.kind = JsonKind::Bool;
    v.boolean = value;
    return v;
}

JsonValue JsonValue::Unsigned(uint64_t value) {
    JsonValue v;
    v.kind = JsonKind::Integer;
    v.magnitude = value;
    return v;
}

JsonValue JsonValue::String(std::string value) {
    JsonValue v;
    v.kind = JsonKind::String;
    v.text = std::move(value);
    return v;
}

const JsonValue *JsonValue::Find(std::string_view key) const {
    if (kind != JsonKind::Object) return nullptr;
    auto it = members.find(std::string(key));
    return it == members.end() ? nullptr : &it->second;
}

const std::string *JsonValue::FindString(std::string_view key) const {
    const JsonValue *v = Find(key);
    return v && v->kind == JsonKind::String ? &v->text : nullptr;
}

// Needs *at below text.size(), since the lead byte is read without a check. On failure *at keeps
// its old value.
int32_t Utf8Next(std::string_view text, size_t *at) {
    size_t i = *at;
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
        *at = i + 1;
        return c;
    }
    int length;
    int32_t cp;
    int32_t min;
    // Lead bytes C0 and C1 could only spell values below 0x80, and F5 upwards only values past
    // 0x10FFFF, so they are refused along with stray continuation bytes. min is the smallest value
    // that needs this length.
    if (c >= 0xc2 && c <= 0xdf) { length = 2; cp = c & 0x1f; min = 0x80; }
    else if (c >= 0xe0 && c <= 0xef) { length = 3; cp = c & 0x0f; min = 0x800; }
    else if (c >= 0xf0 && c <= 0xf4) { length = 4; cp = c & 0x07; min = 0x10000; }
    else return -1;
    if (text.size() - i < static_cast<size_t>(length)) return -1;
    for (int k = 1; k < length; ++k) {
        unsigned char d = static_cast<unsigned char>(text[i + k]);
        if ((d & 0xc0) != 0x80) return -1;
        // Each continuation byte adds six low bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        cp = (cp << 6) | (d & 0x3f);
    }
    // E0 80 80 passes the byte checks but yields 0, below its min of 0x800; ED A0 80 yields the
    // surrogate 0xD800.
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return -1;
    *at = i + length;
    return cp;
}

void AppendUtf8(std::string &out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xc0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xe0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }
}

namespace {

// value -> object | array | string | number | true | false | null
class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {}

    bool Document(JsonValue &out) {
        SkipSpace();
        if (!Value(out, 0)) return false;
        SkipSpace();
        return at_ == text_.size();
    }

private:
    // Borrowed: the caller's buffer has to outlive the parser.
    std::string_view text_;
    // Stays at or below text_.size(), which substr and the subtraction in Hex4 depend on.
    size_t at_ = 0;

    void SkipSpace() {
        while (at_ < text_.size()) {
            char c = text_[at_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
            ++at_;
        }
    }

    bool Literal(std::string_view word) {
        // substr stops at the end of the text, so a cut-off "tru" compares unequal. What follows
        // the word is left to the caller: "truex" fails there on the x.
        if (text_.substr(at_, word.size()) != word) return false;
        at_ += word.size();
        return true;
    }

    // Chooses the production from one character and expects at_ on it, with white space already
    // skipped. out should be a fresh value, as the string case sets only kind and text. On false
    // it may be half filled; JsonParse throws it away.
    bool Value(JsonValue &out, int depth) {
        if (at_ >= text_.size()) return false;
        switch (text_[at_]) {
        case '{': return ObjectValue(out, depth + 1);
        case '[': return ArrayValue(out, depth + 1);
        case '"': out.kind = JsonKind::String; return StringValue(out.text);
        case 't': out = JsonValue::Bool(true); return Literal("true");
        case 'f': out = JsonValue::Bool(false); return Literal("false");
        case 'n': out = JsonValue::Null(); return Literal("null");
        default: return Number(out);
        }
    }

    // object -> '{' [ string ':' value { ',' string ':' value } ] '}'
    bool ObjectValue(JsonValue &out, int depth) {
        // The outermost container has depth 1, so 128 nested levels pass and the 129th is refused.
        // This also bounds the recursion of Write and JsonEqual on parsed values.
        if (depth > kJsonMaxDepth) return false;
        out = JsonValue::Object();
        ++at_;
        SkipSpace();
        // The empty object is settled here, so inside the loop a key is required: {"a":1,} fails
        // at the quote check after its comma.
        if (at_ < text_.size() && text_[at_] == '}') { ++at_; return true; }
        for (;;) {
            SkipSpace();
            if (at_ >= text_.size() || text_[at_] != '"') return false;
            std::string key;
            if (!StringValue(key)) return false;
            SkipSpace();
            if (at_ >= text_.size() || text_[at_] != ':') return false;
            ++at_;
            SkipSpace();
            JsonValue member;
            if (!Value(member, depth)) return false;
            // A second spelling of one key would let two readers see two different documents.
            if (!out.members.emplace(std::move(key), std::move(member)).second) return false;
            SkipSpace();
            if (at_ >= text_.size()) return false;
            if (text_[at_] == '}') { ++at_; return true; }
            if (text_[at_] != ',') return false;
            ++at_;
        }
    }

    // array -> '[' [ value { ',' value } ] ']'
    bool ArrayValue(JsonValue &out, int depth) {
        if (depth > kJsonMaxDepth) return false;
        out = JsonValue::Array();
        ++at_;
        SkipSpace();
        // Only an empty array may close here. For [1,] the loop calls Value on the bracket, which
        // falls to Number and fails for want of a digit.
        if (at_ < text_.size() && text_[at_] == ']') { ++at_; return true; }
        for (;;) {
            SkipSpace();
            out.items.emplace_back();
            if (!Value(out.items.back(), depth)) return false;
            SkipSpace();
            if (at_ >= text_.size()) return false;
            if (text_[at_] == ']') { ++at_; return true; }
            if (text_[at_] != ',') return false;
            ++at_;
        }
    }

    bool Hex4(uint32_t &out) {
        if (text_.size() - at_ < 4) return false;
        out = 0;
        for (int k = 0; k < 4; ++k) {
            char c = text_[at_ + k];
            int digit;
            if (c >= '0' && c <= '9') digit = c - '0';
            else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
            else return false;
            out = out * 16 + digit;
        }
        at_ += 4;
        return true;
    }

    bool StringValue(std::string &out) {
        ++at_;
        out.clear();
        while (at_ < text_.size()) {
            unsigned char c = static_cast<unsigned char>(text_[at_]);
            if (c == '"') { ++at_; return true; }
            if (c < 0x20) return false;
            if (c != '\\') {
                size_t start = at_;
                if (Utf8Next(text_, &at_) < 0) return false;
                out.append(text_.substr(start, at_ - start));
                continue;
            }
            ++at_;
            if (at_ >= text_.size()) return false;
            char e = text_[at_++];
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                uint32_t cp;
                if (!Hex4(cp)) return false;
                // A low surrogate has no meaning without a high one before it.
                if (cp >= 0xdc00 && cp <= 0xdfff) return false;
                if (cp >= 0xd800 && cp <= 0xdbff) {
                    uint32_t low;
                    if (text_.substr(at_, 2) != "\\u") return false;
                    at_ += 2;
                    if (!Hex4(low) || low < 0xdc00 || low > 0xdfff) return false;
                    // D83D then DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
                    cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
                }
                AppendUtf8(out, cp);
                break;
            }
            default: return false;
            }
        }
        return false;
    }

    // number -> [ '-' ] int [ frac ] [ exp ]
    bool Number(JsonValue &out) {
        // Integers that fit are kept exact; a fraction, an exponent or too large a value sends the
        // token to strtod.
        size_t start = at_;
        bool negative = false;
        if (at_ < text_.size() && text_[at_] == '-') { negative = true; ++at_; }
        auto digit = [&] { return at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9'; };
        if (!digit()) return false;
        // A leading zero ends the integer part, so 012 leaves "12" behind and the caller refuses
        // it.
        if (text_[at_] == '0') {
            ++at_;
        } else {
            while (digit()) ++at_;
        }
        size_t int_end = at_;
        bool integral = true;
        if (at_ < text_.size() && text_[at_] == '.') {
            integral = false;
            ++at_;
            if (!digit()) return false;
            while (digit()) ++at_;
        }
        if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
            integral = false;
            ++at_;
            if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
            if (!digit()) return false;
            while (digit()) ++at_;
        }
        if (integral) {
            uint64_t magnitude = 0;
            bool fits = true;
            for (size_t k = start + (negative ? 1 : 0); k < int_end; ++k) {
                uint64_t d = static_cast<uint64_t>(text_[k] - '0');
                // Tests before multiplying, so magnitude cannot wrap. For 18446744073709551615 the
                // last step compares 1844674407370955161 with (UINT64_MAX - 5) / 10, the same
                // number, and passes; a last digit of 6 makes the limit one less, and the number
                // becomes a double.
                if (magnitude > (UINT64_MAX - d) / 10) { fits = false; break; }
                magnitude = magnitude * 10 + d;
            }
            // -9223372036854775808 is the lowest exact integer; -9223372036854775809 is kept as a
            // double.
            if (fits && negative && magnitude > (uint64_t{1} << 63)) fits = false;
            if (fits) {
                out = JsonValue::Unsigned(magnitude);
                // -0 is stored as plain 0, so that JsonEqual, which compares the sign flags,
                // treats both alike.
                out.negative = negative && magnitude != 0;
                return true;
            }
        }
        // strtod needs a terminated string, which a view does not promise.
        std::string token(text_.substr(start, at_ - start));
        double value = std::strtod(token.c_str(), nullptr);
        // 1e999 overflows to infinity, which JSON cannot spell, and is refused.
        if (!std::isfinite(value)) return false;
        out = JsonValue();
        out.kind = JsonKind::Real;
        out.real = value;
        return true;
    }
};

void WriteString(std::string &out, const std::string &text) {
    out += '"';
    // unsigned char keeps bytes from 0x80 up out of the control range below, so UTF-8 sequences
    // are copied as they are.
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (c < 0x20) {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\u%04x", c);
                out += escape;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
}

void Write(std::string &out, const JsonValue &value) {
    switch (value.kind) {
    case JsonKind::Null: out += "null"; break;
    case JsonKind::Bool: out += value.boolean ? "true" : "false"; break;
    case JsonKind::Integer:
        if (value.negative) out += '-';
        out += std::to_string(value.magnitude);
        break;
    case JsonKind::Real: {
        // %.17g spells negative zero "-0", which would read back as the integer 0.
        if (value.real == 0 && std::signbit(value.real)) {
            out += "-0.0";
            break;
        }
        char number[40];
        // Seventeen significant digits bring any finite double back exactly. 100.0 is written as
        // 100 and read back as an integer, which JsonEqual still takes as equal.
        std::snprintf(number, sizeof number, "%.17g", value.real);
        out += number;
        break;
    }
    case JsonKind::String: WriteString(out, value.text); break;
    case JsonKind::Array: {
        out += '[';
        bool first = true;
        for (const JsonValue &item : value.items) {
            if (!first) out += ',';
            first = false;
            Write(out, item);
        }
        out += ']';
        break;
    }
    case JsonKind::Object: {
        out += '{';
        bool first = true;
        for (const auto &[key, member] : value.members) {
            if (!first) out += ',';
            first = false;
            WriteString(out, key);
            out += ':';
            Write(out, member);
        }
        out += '}';
        break;
    }
    }
}

double AsDouble(const JsonValue &v) {
    if (v.kind == JsonKind::Real) return v.real;
    double d = static_cast<double>(v.magnitude);
    return v.negative ? -d : d;
}

}  // namespace

bool JsonParse(std::string_view text, JsonValue &out) {
    Parser parser(text);
    // Parsed into a local, so out keeps its old value when the text is refused.
    JsonValue parsed;
    if (!parser.Document(parsed)) return false;
    out = std::move(parsed);
    return true;
}

std::string JsonWrite(const JsonValue &value) {
    std::string out;
    Write(out, value);
    return out;
}

bool JsonEqual(const JsonValue &a, const JsonValue &b) {
    if (a.IsNumber() && b.IsNumber()) {
        // Two integers are compared exactly, since a double cannot hold every 64-bit value. A
        // mixed pair goes through double, so 1 equals 1.0.
        if (a.kind == JsonKind::Integer && b.kind == JsonKind::Integer)
            return a.magnitude == b.magnitude && a.negative == b.negative;
        return AsDouble(a) == AsDouble(b);
    }
    if (a.kind != b.kind) return false;
    switch (a.kind) {
    case JsonKind::Null: return true;
    case JsonKind::Bool: return a.boolean == b.boolean;
    case JsonKind::String: return a.text == b.text;
    case JsonKind::Array:
        if (a.items.size() != b.items.size()) return false;
        for (size_t i = 0; i < a.items.size(); ++i)
            if (!JsonEqual(a.items[i], b.items[i])) return false;
        return true;
    case JsonKind::Object: {
        if (a.members.size() != b.members.size()) return false;
        // Both maps have the same size and the same key order, so walking them in step pairs up
        // equal keys and ib cannot pass its end.
        auto ia = a.members.begin();
        auto ib = b.members.begin();
        for (; ia != a.members.end(); ++ia, ++ib)
            if (ia->first != ib->first || !JsonEqual(ia->second, ib->second)) return false;
        return true;
    }
    default: return false;
    }
}

}  // namespace quorvelan
