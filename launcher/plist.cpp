/*
 * Parses an XML property list by recursive descent, in one pass over a text that is first checked
 * to be UTF-8. The shared state is the text and the position at_: each helper consumes what it
 * recognises and returns false at the first thing it does not, with no backtracking, so one false
 * ends the whole parse. Document handles the prolog and the plist element, and Value calls itself
 * for the contents of dicts and arrays. PlistParse hands over a result only when the entire text
 * was accepted.
 */
#include "plist.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

namespace quorvelan {

namespace {

class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    // document -> prolog '<plist' attrs '>' value '</plist>' misc*
    bool Document(JsonValue &out) {
        if (text_.substr(0, 3) == "\xEF\xBB\xBF") at_ = 3;
        // Checking the encoding once here lets the rest work byte by byte: in valid UTF-8 the
        // ASCII delimiters never occur inside a longer sequence.
        for (size_t at = at_; at < text_.size();)
            if (Utf8Next(text_, &at) < 0) return false;
        if (Starts("<?xml")) {
            // The declaration is skipped unread, so an encoding it names has no effect.
            size_t end = text_.find("?>", at_);
            if (end == std::string_view::npos) return false;
            at_ = end + 2;
        }
        if (!Misc()) return false;
        if (Starts("<!DOCTYPE")) {
            size_t end = text_.find('>', at_);
            if (end == std::string_view::npos) return false;
            // An internal subset could declare entities; this reader knows only the five.
            if (text_.substr(at_, end - at_).find('[') != std::string_view::npos) return false;
            at_ = end + 1;
        }
        if (!Misc()) return false;
        std::string name;
        bool empty;
        if (!OpenTag(name, empty) || name != "plist" || empty) return false;
        if (!Misc()) return false;
        if (!Value(out, 0)) return false;
        if (!Misc() || !CloseTag("plist")) return false;
        if (!Misc()) return false;
        // Anything left over, such as a second root element, refuses the document.
        return at_ == text_.size();
    }

private:
    std::string_view text_;
    size_t at_ = 0;

    // Near the end substr yields a shorter piece, which then does not match. It would throw for a
    // start beyond the end, so at_ must never pass text_.size().
    bool Starts(std::string_view word) const { return text_.substr(at_, word.size()) == word; }

    // White space and comments.
    bool Misc() {
        for (;;) {
            while (at_ < text_.size() &&
                   (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
                ++at_;
            if (!Starts("<!--")) return true;
            // The search starts behind the four opening characters, so the dashes of "<!-->"
            // cannot also close the comment.
            size_t end = text_.find("-->", at_ + 4);
            if (end == std::string_view::npos) return false;
            at_ = end + 3;
        }
    }

    static bool NameChar(char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '_' || c == ':' || c == '.';
    }

    // tag -> '<' name { attribute } [ '/' ] '>'
    bool OpenTag(std::string &name, bool &empty) {
        if (at_ >= text_.size() || text_[at_] != '<') return false;
        ++at_;
        size_t start = at_;
        while (at_ < text_.size() && NameChar(text_[at_])) ++at_;
        if (at_ == start) return false;
        name.assign(text_.substr(start, at_ - start));
        for (;;) {
            while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' ||
                                          text_[at_] == '\r'))
                ++at_;
            if (at_ >= text_.size()) return false;
            if (text_[at_] == '>') { ++at_; empty = false; return true; }
            if (Starts("/>")) { at_ += 2; empty = true; return true; }
            // attribute -> name '=' quoted value; its value is not used.
            size_t attr = at_;
            while (at_ < text_.size() && NameChar(text_[at_])) ++at_;
            // The '=' must follow the name directly, and the quote must follow the '='; white
            // space is accepted only between attributes.
            if (at_ == attr || at_ >= text_.size() || text_[at_] != '=') return false;
            ++at_;
            if (at_ >= text_.size() || (text_[at_] != '"' && text_[at_] != '\'')) return false;
            char quote = text_[at_++];
            size_t end = text_.find(quote, at_);
            if (end == std::string_view::npos) return false;
            if (text_.substr(at_, end - at_).find('<') != std::string_view::npos) return false;
            at_ = end + 1;
        }
    }

    bool CloseTag(std::string_view name) {
        if (!Starts("</")) return false;
        at_ += 2;
        // This compares only a prefix. The test for '>' below completes it: for "dict", "</dictx>"
        // matches here but fails at the 'x'.
        if (text_.substr(at_, name.size()) != name) return false;
        at_ += name.size();
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' ||
                                      text_[at_] == '\r'))
            ++at_;
        if (at_ >= text_.size() || text_[at_] != '>') return false;
        ++at_;
        return true;
    }

    // Character data up to the next '<', with references replaced.
    bool Text(std::string &out) {
        out.clear();
        while (at_ < text_.size() && text_[at_] != '<') {
            char c = text_[at_];
            if (c != '&') {
                // XML forbids "]]>" in character data. In "a]]>" the '>' is at index 3, and the
                // two bytes from index 1 are "]]".
                if (c == '>' && text_.substr(at_ >= 2 ? at_ - 2 : 0, 2) == "]]") return false;
                out += c;
                ++at_;
                continue;
            }
            size_t end = text_.find(';', at_);
            // The distance includes the '&', so a reference has at most 11 characters between '&'
            // and ';'. The longest useful one, "#x10ffff", has 8.
            if (end == std::string_view::npos || end - at_ > 12) return false;
            std::string_view ref = text_.substr(at_ + 1, end - at_ - 1);
            at_ = end + 1;
            if (ref == "lt") out += '<';
            else if (ref == "gt") out += '>';
            else if (ref == "amp") out += '&';
            else if (ref == "quot") out += '"';
            else if (ref == "apos") out += '\'';
            else if (ref.size() >= 2 && ref[0] == '#') {
                bool hex = ref[1] == 'x';
                std::string digits(ref.substr(hex ? 2 : 1));
                if (digits.empty()) return false;
                // strtoul would also take a sign, leading white space or a second "0x", so every
                // character must be a digit first.
                for (char d : digits)
                    if (!(hex ? std::isxdigit(static_cast<unsigned char>(d)) : std::isdigit(static_cast<unsigned char>(d))))
                        return false;
                unsigned long cp = std::strtoul(digits.c_str(), nullptr, hex ? 16 : 10);
                // Refuses zero, values above the Unicode range and surrogates, none of which is a
                // character XML allows. An overflowing number comes back from strtoul as its
                // maximum and is refused here too.
                if (cp == 0 || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
                AppendUtf8(out, static_cast<uint32_t>(cp));
            } else {
                return false;
            }
        }
        // Text must be ended by a tag; running into the end of the document is a failure.
        return at_ < text_.size();
    }

    // value -> dict | array | string | integer | real | date | data | true | false
    bool Value(JsonValue &out, int depth) {
        // The outermost value has depth 0, so kJsonMaxDepth nested levels pass and the next is
        // refused. The test comes before any recursion and so bounds the stack.
        if (depth >= kJsonMaxDepth) return false;
        std::string name;
        bool empty;
        if (!OpenTag(name, empty)) return false;
        if (name == "true" || name == "false") {
            out = JsonValue::Bool(name == "true");
            return empty || CloseTag(name);
        }
        if (name == "dict") {
            out = JsonValue::Object();
            if (empty) return true;
            for (;;) {
                if (!Misc()) return false;
                if (Starts("</")) return CloseTag("dict");
                std::string key_tag;
                bool key_empty;
                std::string key;
                if (!OpenTag(key_tag, key_empty) || key_tag != "key") return false;
                // An empty key element is accepted and gives the key "".
                if (!key_empty && (!Text(key) || !CloseTag("key"))) return false;
                if (!Misc()) return false;
                JsonValue member;
                if (!Value(member, depth + 1)) return false;
                // emplace does not replace an existing member; its false result on a repeated key
                // refuses the document, so neither of two conflicting values is chosen.
                if (!out.members.emplace(std::move(key), std::move(member)).second) return false;
            }
        }
        if (name == "array") {
            out = JsonValue::Array();
            if (empty) return true;
            for (;;) {
                if (!Misc()) return false;
                if (Starts("</")) return CloseTag("array");
                // The element is parsed in place. The reference stays valid because the nested
                // call appends only to the new element's own items, not to this array.
                out.items.emplace_back();
                if (!Value(out.items.back(), depth + 1)) return false;
            }
        }
        std::string content;
        // Elements with unknown names also come through here and are refused at the end. A tag
        // nested in a scalar fails too: Text stops at its '<' and CloseTag finds no "</".
        if (!empty && (!Text(content) || !CloseTag(name))) return false;
        if (name == "string" || name == "date" || name == "data") {
            out = JsonValue::String(std::move(content));
            return true;
        }
        if (name == "integer" || name == "real") {
            // Only numbers lose surrounding white space; strings, dates and data keep theirs.
            std::string trimmed = content;
            while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) trimmed.pop_back();
            size_t lead = 0;
            while (lead < trimmed.size() && std::isspace(static_cast<unsigned char>(trimmed[lead]))) ++lead;
            trimmed.erase(0, lead);
            if (trimmed.empty()) return false;
            char *end = nullptr;
            errno = 0;
            if (name == "integer") {
                bool negative = trimmed[0] == '-';
                // strtoull accepts a minus sign and wraps the result, so the sign is taken off and
                // kept apart: "-5" becomes magnitude 5 with negative set. The digit test below
                // then refuses a second sign, as in "+-5".
                if (trimmed[0] == '-' || trimmed[0] == '+') trimmed.erase(0, 1);
                if (trimmed.empty() || !std::isdigit(static_cast<unsigned char>(trimmed[0]))) return false;
                unsigned long long magnitude = std::strtoull(trimmed.c_str(), &end, 10);
                // Refuses trailing characters, as in "12a", and magnitudes that do not fit 64
                // bits.
                if (*end != 0 || errno == ERANGE) return false;
                out = JsonValue::Unsigned(magnitude);
                // "-0" is stored as plain 0, so zero has one form.
                out.negative = negative && magnitude != 0;
                return true;
            }
            double real = std::strtod(trimmed.c_str(), &end);
            // strtod reads "inf" and "nan" and returns infinity on overflow; none of these is
            // accepted as a number.
            if (*end != 0 || !std::isfinite(real)) return false;
            out = JsonValue();
            out.kind = JsonKind::Real;
            out.real = real;
            return true;
        }
        return false;
    }
};

}  // namespace

// Parses into a local value, so out is unchanged when the text is refused partway.
bool PlistParse(std::string_view text, JsonValue &out) {
    Reader reader(text);
    JsonValue parsed;
    if (!reader.Document(parsed)) return false;
    out = std::move(parsed);
    return true;
}

}  // namespace quorvelan
