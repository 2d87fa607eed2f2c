// The direct search of literal leaves, the engine's own reads of path sources (lines in blocks,
// texts whole) and its UTF-8 check, each held to the answers of the plain path: PCRE2 for every
// match (the search switched off), READLINE and READ through a FILE handle, which the engine
// never reads itself, and the runtime's UTF-8 check.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modules/file/file_call.h"
#include "modules/find/find_call.h"
#include "modules/find/find_internal.h"
#include "runtime/support/entered_runtime.h"
#include "runtime/utf8.h"

namespace {

using namespace find_call;

class FindLiteral : public EnteredRuntime {
protected:
    void TearDown() override {
        zf_literal_search_enable(true);
        EnteredRuntime::TearDown();
    }
    ov_value open(const std::string &path) {
        file_call::outcome opened =
            file_call::call(context_, "OPEN", {str(path), ov_value_string("r")});
        EXPECT_TRUE(opened.ok) << opened.message;
        return opened.value;
    }
    void close(ov_value &file) {
        file_call::text(file_call::call(context_, "CLOSEFILE", {ov_value_copy(file)}));
        ov_value_release(&file);
    }
    file_call::scratch dir_;
};

struct leaf_case {
    const char *op;
    std::string value;
    const char *flags;
    bool literal;  // the direct search takes it
};

bool taken_directly(const leaf_case &c) {
    zf_condition *tree = nullptr;
    zarno_regex_error error;
    zarno_regex_error_init(&error);
    ov_value plan = leaf(c.op, c.value.c_str());
    bool literal = false;
    if (zf_condition_build(nullptr, &plan, c.flags, false, &tree, &error)) {
        literal = tree->leaf.literal != nullptr;
    }
    zf_condition_free(tree);
    ov_value_release(&plan);
    zarno_regex_error_free(&error);
    return literal;
}

// Every operation that matches a leaf, on every text, with the search on and off: the results,
// and the failures with their codes and messages, are the same.
TEST_F(FindLiteral, DirectSearchAnswersAsPcre2) {
    const std::string long_literal = std::string(2000, 'a') + "b";
    const std::vector<leaf_case> leaves = {
        {"CONTAINS", "MARKER", "u", true},
        {"CONTAINS", "aa", "u", true},  // overlapping occurrences: PCRE2 resumes after each
        {"CONTAINS", "a", "", true},
        {"CONTAINS", "\xc3\xa9", "u", true},
        {"CONTAINS", "a.b", "u", true},
        {"CONTAINS", "$5", "u", true},
        {"CONTAINS", "\r\n", "um", true},
        {"CONTAINS", "Err-Or", "i", true},
        {"CONTAINS", "ab", "ai", true},
        {"CONTAINS", "x", "x", true},
        {"REGEX", "MARKER", "u", true},
        {"REGEX", "a\\.b", "su", true},
        {"CONTAINS", long_literal, "u", true},
        // Not taken: PCRE2 answers, the search must not change that.
        {"CONTAINS", "ok", "i", false},        // K also matches U+212A
        {"CONTAINS", "Sun", "ui", false},      // S also matches U+017F
        {"CONTAINS", "\xc3\xa9", "i", false},  // non-ASCII case folding
        {"CONTAINS", "a b", "x", false},       // white space is insignificant in extended mode
        {"CONTAINS", "a#b", "x", false},
        {"CONTAINS", "", "u", false},
        {"REGEX", "a|b", "u", false},
        {"REGEX", "\\w", "u", false},
        {"STARTS_WITH", "a", "u", false},
        {"EQUALS", "a", "u", false},
    };
    const std::vector<std::string> texts = {
        "",
        "aMARKERbMARKER\nMARKERMARKER",
        "aaaaa\naaa",
        "caf\xc3\xa9 CAF\xc3\x89\r\ncaf\xc3\xa9",
        "a.b axb a.b",
        "cost $5, $55",
        "one\r\ntwo\rthree\nfour\r\n",
        "ERR-OR err-or eRr-oR",
        "OK ok \xe2\x84\xaaO SUN sun \xc5\xbfun",
        "a b a#b ab",
        "ok\xff MARKER aa",  // not UTF-8: PCRE2's own refusal
        std::string(10000, 'a') + "b",
    };
    const char *const replacements[] = {"M", "<$&>", "$0$$", "${1}", "${name}"};
    struct operation {
        const char *unit;
        const char *operation;
        const char *replacement;  // REPLACE
        bool marker;
    };
    std::vector<operation> operations = {
        {"MATCHES", "COUNT", nullptr, false}, {"LINES", "INTO", nullptr, false},
        {"LINES", "INTO", nullptr, true},     {"WORDS", "COUNT", nullptr, false},
        {"TEXT", "VALIDATE", nullptr, false}, {"MATCHES", "ITERATE", nullptr, true},
        {"MATCHES", "SPLIT", nullptr, false}, {"MATCHES", "SPLIT", nullptr, true},
    };
    for (const char *with : replacements) {
        operations.push_back({"MATCHES", "REPLACE", with, false});
    }
    auto statement_for = [](const leaf_case &c, const std::string &text, const operation &o,
                            const char *selector) {
        statement st;
        st.source = str(text);
        st.unit = o.unit;
        st.operation = o.operation;
        st.selector = selector;
        st.n = ov_value_integer(std::string(selector) == "ALL" ? 0 : 2);
        st.plan = leaf(c.op, c.value.c_str());
        st.flags = c.flags;
        st.marker = o.replacement != nullptr ? str(o.replacement) : ov_value_logical(o.marker);
        return st;
    };
    for (const leaf_case &c : leaves) {
        zf_literal_search_enable(true);
        EXPECT_EQ(taken_directly(c), c.literal) << c.op << " " << c.value << " /" << c.flags;
        for (const std::string &text : texts) {
            for (const operation &o : operations) {
                for (const char *selector : {"ALL", "LAST", "EXCEPT_FIRST"}) {
                    zf_literal_search_enable(true);
                    const regex_call::outcome fast =
                        run(context_, statement_for(c, text, o, selector));
                    zf_literal_search_enable(false);
                    const regex_call::outcome plain =
                        run(context_, statement_for(c, text, o, selector));
                    const std::string where = std::string(c.op) + " '" + c.value.substr(0, 20) +
                                              "' /" + c.flags + " " + o.operation + " " + o.unit +
                                              " " + selector + " on '" + text.substr(0, 30) + "'";
                    EXPECT_EQ(fast.shown, plain.shown) << where;
                    EXPECT_EQ(fast.message, plain.message) << where;
                    EXPECT_EQ(fast.engine_code, plain.engine_code) << where;
                }
            }
        }
    }
}

// Why caseless search keeps to ASCII without K and S: under UTF (with and without Unicode
// properties) PCRE2 folds every other ASCII letter to ASCII letters only. Checked against
// every code point beyond ASCII, so that a PCRE2 with other case tables shows here.
TEST_F(FindLiteral, CaselessAsciiLettersFoldOnlyToAsciiBesidesKAndS) {
    std::string beyond;
    for (uint32_t cp = 0x80; cp <= 0x10FFFF; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) {
            continue;
        }
        if (cp < 0x800) {
            beyond += static_cast<char>(0xC0 | (cp >> 6));
        } else if (cp < 0x10000) {
            beyond += static_cast<char>(0xE0 | (cp >> 12));
            beyond += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        } else {
            beyond += static_cast<char>(0xF0 | (cp >> 18));
            beyond += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            beyond += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        }
        beyond += static_cast<char>(0x80 | (cp & 0x3F));
    }
    ASSERT_TRUE(zf_utf8_valid(beyond.data(), beyond.size()));
    for (const uint32_t properties : {0u, static_cast<uint32_t>(PCRE2_UCP)}) {
        for (char letter = 'a'; letter <= 'z'; ++letter) {
            int code = 0;
            PCRE2_SIZE at = 0;
            pcre2_code *pattern =
                pcre2_compile(reinterpret_cast<PCRE2_SPTR>(&letter), 1,
                              PCRE2_UTF | PCRE2_CASELESS | properties, &code, &at, nullptr);
            ASSERT_NE(pattern, nullptr);
            pcre2_match_data *data = pcre2_match_data_create_from_pattern(pattern, nullptr);
            const int rc = pcre2_match(pattern, reinterpret_cast<PCRE2_SPTR>(beyond.data()),
                                       beyond.size(), 0, 0, data, nullptr);
            EXPECT_EQ(rc > 0, letter == 'k' || letter == 's') << letter;
            pcre2_match_data_free(data);
            pcre2_code_free(pattern);
        }
    }
}

// A path source's lines, read in blocks and cut in place, are those READLINE streams from a FILE:
// LF ends a line, one CR before it is dropped, a lone CR stays in the line, the last line needs
// no LF. A path READ refuses (a NUL further on) is streamed instead: FIRST still answers from
// the lines before it, and ALL fails at it as READLINE fails.
TEST_F(FindLiteral, PathLinesReadInBlocksAreTheStreamedLines) {
    const std::vector<std::string> files = {
        "a\nb\r\n\r\nc\rd\n\nlast",
        "x\r",
        "\n\n",
        "caf\xc3\xa9 x\r\nno\r\n",
        "x1\nx2\nbad \xff x\nx3\n",
        std::string("x\nnul \0 x\nx\n", 12),
        std::string(200000, 'y') + " x\r\n" + std::string(70000, 'z') + "\nend",  // past a block
    };
    int index = 0;
    for (const std::string &bytes : files) {
        const std::string path = dir_.file("f" + std::to_string(index++) + ".txt", bytes);
        for (const char *selector : {"ALL", "FIRST", "LAST", "EXCEPT_FIRST"}) {
            for (const bool details : {false, true}) {
                statement by_path;
                by_path.source = str(path);
                by_path.kind = "PATH";
                by_path.selector = selector;
                by_path.n = ov_value_integer(std::string(selector) == "ALL" ? 0 : 2);
                by_path.marker = ov_value_logical(details ? 1 : 0);
                by_path.plan = leaf("IS_NOT_BLANK");
                regex_call::outcome whole = run(context_, by_path);

                ov_value file = open(path);
                statement streamed;
                streamed.source = ov_value_copy(file);
                streamed.kind = "FILE";
                streamed.selector = selector;
                streamed.n = ov_value_integer(std::string(selector) == "ALL" ? 0 : 2);
                streamed.marker = ov_value_logical(details ? 1 : 0);
                streamed.plan = leaf("IS_NOT_BLANK");
                regex_call::outcome lines = run(context_, streamed);
                close(file);

                std::string expected = lines.shown;
                for (size_t at = expected.find("<open-file>"); at != std::string::npos;
                     at = expected.find("<open-file>")) {
                    expected.replace(at, 11, path);
                }
                EXPECT_EQ(whole.shown, expected) << index << " " << selector << details;
                EXPECT_EQ(whole.message, lines.message) << index << " " << selector;
            }
        }
    }
}

// A path source that REPLACE, SPLIT and MATCHES read whole is read by the engine itself when it
// can vouch for the text; otherwise READ answers. Either way the outcome is that of the same
// file read through a FILE handle.
TEST_F(FindLiteral, PathTextReadWholeIsWhatReadGives) {
    const std::vector<std::string> files = {
        "one x\ntwo x\r\nxxx x\n",
        "caf\xc3\xa9 x\n",
        "",
        "bad \xff x\n",
        "bad \xe0\x80\x80 overlong x\n",
        std::string("nul \0 x\n", 9),
        // Past 4 MiB the text is read into a buffer of its own kind (huge pages).
        [] {
            std::string big(5u << 20, 'a');
            big[17] = 'x';
            big[3u << 20] = 'x';
            big.back() = '\n';
            return big;
        }(),
    };
    struct operation {
        const char *name;
        const char *with;  // REPLACE
    };
    // Replacements shorter than the match are written over the text read whole, longer ones and
    // those with references into a buffer of their own.
    const std::vector<operation> operations = {
        {"REPLACE", "<$&>"},          {"REPLACE", ""},    {"REPLACE", "y"},
        {"REPLACE", "longer than x"}, {"SPLIT", nullptr}, {"COUNT", nullptr},
    };
    int index = 0;
    for (const std::string &bytes : files) {
        const std::string path = dir_.file("w" + std::to_string(index++) + ".txt", bytes);
        for (const operation &o : operations) {
            for (const char *selector : {"ALL", "LAST"}) {
                auto statement_for = [&](ov_value source, const char *kind) {
                    statement st;
                    st.source = source;
                    st.kind = kind;
                    st.unit = "MATCHES";
                    st.operation = o.name;
                    st.selector = selector;
                    st.n = ov_value_integer(std::string(selector) == "ALL" ? 0 : 1);
                    st.plan = leaf("CONTAINS", "x");
                    st.marker = o.with != nullptr ? str(o.with) : ov_value_logical(0);
                    return st;
                };
                const regex_call::outcome whole = run(context_, statement_for(str(path), "PATH"));
                ov_value file = open(path);
                const regex_call::outcome read =
                    run(context_, statement_for(ov_value_copy(file), "FILE"));
                close(file);
                EXPECT_EQ(whole.shown, read.shown) << index << " " << o.name << " " << selector;
                EXPECT_EQ(whole.message, read.message) << index << " " << o.name;
            }
        }
    }
}

// The engine's UTF-8 check refuses exactly what the runtime's refuses, at every alignment of
// its eight-byte steps.
TEST_F(FindLiteral, Utf8CheckAgreesWithTheRuntimes) {
    const std::vector<std::string> sequences = {
        "a",
        "\xc3\xa9",
        "\xe6\x97\xa5",
        "\xf0\x9f\x98\x80",
        "\xf4\x8f\xbf\xbf",
        "\xc0\x80",
        "\xc1\xbf",
        "\xe0\x80\x80",
        "\xe0\x9f\xbf",
        "\xed\xa0\x80",
        "\xed\x9f\xbf",
        "\xf0\x80\x80\x80",
        "\xf0\x8f\xbf\xbf",
        "\xf4\x90\x80\x80",
        "\xf5\x80\x80\x80",
        "\xf8\x88\x80\x80\x80",
        "\xff",
        "\x80",
        "\xbf",
        "\xc3",
        "\xe6\x97",
        "\xf0\x9f\x98",
        "\xc3\x28",
        "\xe6\x28\xa5",
        "\xe6\x97\x28",
    };
    for (const std::string &sequence : sequences) {
        for (size_t before = 0; before < 10; ++before) {
            for (const size_t after : {0, 1, 9}) {
                const std::string text =
                    std::string(before, 'p') + sequence + std::string(after, 'q');
                EXPECT_EQ(zf_utf8_valid(text.data(), text.size()),
                          ov_utf8_valid(text.data(), text.size()))
                    << before << " " << after << " " << sequence.size();
            }
        }
    }
}

}  // namespace
