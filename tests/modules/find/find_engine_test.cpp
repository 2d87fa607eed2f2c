// The statement frame: argument checks (all before anything is read), units over TEXT, FILE and
// path sources, the selectors, detail MAPs and the failures of sources.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "modules/file/file.h"
#include "modules/file/file_call.h"
#include "modules/find/find_call.h"
#include "modules/find/find_internal.h"
#include "runtime/support/address_space_limit.h"
#include "runtime/support/entered_runtime.h"

namespace {

using namespace find_call;

class FindEngine : public EnteredRuntime {
protected:
    ov_value open(const std::string &path, const char *mode = "r") {
        file_call::outcome opened = file_call::call(context_, "OPEN", {str(path), ov_value_string(mode)});
        EXPECT_TRUE(opened.ok) << opened.message;
        return opened.value;
    }
    std::string readline(const ov_value &file) {
        return file_call::text(file_call::call(context_, "READLINE", {ov_value_copy(file)}));
    }
    void close(ov_value &file) {
        file_call::text(file_call::call(context_, "CLOSEFILE", {ov_value_copy(file)}));
        ov_value_release(&file);
    }
    file_call::scratch dir_;
};

TEST_F(FindEngine, ArgumentsAreCheckedBeforeAnythingIsRead) {
    struct row {
        const char *name;
        void (*shape)(statement &);
        const char *code;
        const char *message;
    };
    const row rows[] = {
        {"operation", [](statement &s) { s.operation = "FETCH"; }, "ZRG1501",
         "unknown Natural Pattern operation 'FETCH'"},
        {"selector", [](statement &s) { s.selector = "SOME"; }, "ZRG1300", "unknown FIND selector"},
        {"unit", [](statement &s) { s.unit = "PARAGRAPHS"; }, "ZRG1300", "unknown FIND unit"},
        {"count kind", [](statement &s) { ov_value_release(&s.n); s.n = str("3"); }, "ZRG1002",
         "Natural Pattern selector count must be an integral numeric value, received STRING"},
        {"marker kind", [](statement &s) { s.operation = "COUNT"; ov_value_release(&s.marker); s.marker = str("x"); },
         "ZRG1002", "WITH DETAILS must be LOGICAL"},
        {"replacement kind", [](statement &s) { s.operation = "REPLACE"; s.unit = "MATCHES"; },
         "ZRG1002", "REPLACE WITH expression must produce STRING"},
        {"FIRST 0", [](statement &s) { s.selector = "FIRST"; }, "ZRG1301",
         "INTO selector count must be between 1 and 1000000"},
        {"negative ALL", [](statement &s) { s.n = ov_value_integer(-1); }, "ZRG1301",
         "INTO selector count cannot be negative"},
        {"start 0 under ALL", [](statement &s) { s.s = ov_value_integer(0); }, "ZRG1301",
         "ALTERNATE STARTING WITH must be between 1 and 1000000"},
        {"start beyond", [](statement &s) { s.s = ov_value_integer(1000001); }, "ZRG1301",
         "ALTERNATE STARTING WITH must be between 1 and 1000000"},
        {"LIMIT 0", [](statement &s) { s.limit = ov_value_integer(0); }, "ZRG1302",
         "INTO LIMIT must be a positive INTEGER"},
        {"COUNT with details", [](statement &s) { s.operation = "count"; s.marker = ov_value_logical(1); },
         "ZRG1502", "WITH DETAILS cannot be combined with COUNT TO"},
        {"ITERATE over lines", [](statement &s) { s.operation = "ITERATE"; }, "ZRG1305",
         "ITERATE requires MATCHES mode"},
        {"VALIDATE over lines", [](statement &s) { s.operation = "VALIDATE"; }, "ZRG1305",
         "VALIDATE requires TEXT mode"},
        {"empty flags pass", [](statement &s) { s.flags = ""; }, "", ""},
    };
    for (const row &r : rows) {
        statement st;
        // A path that does not exist: reading anything would fail with the file module's code.
        st.source = str(dir_.path("missing.txt"));
        st.kind = "PATH";
        st.plan = leaf("CONTAINS", "a");
        r.shape(st);
        regex_call::outcome result = run(context_, st);
        if (r.code[0] == '\0') {
            EXPECT_EQ(result.code, "ZFI6001") << r.name;  // the checks passed; the open failed
            continue;
        }
        EXPECT_EQ(result.code, r.code) << r.name;
        EXPECT_EQ(result.message, r.message) << r.name;
    }
    zarno_regex_error error;
    zarno_regex_error_init(&error);
    ov_value out = ov_value_null();
    ov_value none[1] = {ov_value_null()};
    EXPECT_FALSE(zarno_find_builtin_invoke(context_, none, 1, &out, &error));
    EXPECT_STREQ(error.code, "ZRG1001");
    zarno_regex_error_free(&error);
}

TEST_F(FindEngine, UnitsAndSelectorsOverText) {
    const char *five = "l1\nl2\nl3\nl4\nl5";
    struct row {
        const char *name;
        const char *text;
        const char *unit;
        const char *selector;
        int64_t n;
        int64_t s;
        int64_t limit;
        const char *operation;
        ov_value plan;
        const char *shown;
    };
    const std::vector<row> rows = {
        {"final LF adds no line", "a\n\nb\n", "LINES", "ALL", 0, 1, -1, "INTO",
         leaf("CONTAINS", ""), "[\"a\", \"\", \"b\"]"},
        {"CR and CR LF end text lines", "a\rb\r\nc", "lines", "all", 0, 1, -1, "into",
         leaf("CONTAINS", ""), "[\"a\", \"b\", \"c\"]"},
        {"FIRST counts units, not results", "a\nx1\nb\nx2\nc", "LINES", "FIRST", 2, 1, -1, "INTO",
         leaf("CONTAINS", "x"), "[\"x1\"]"},
        {"LAST", five, "LINES", "LAST", 2, 1, -1, "INTO", leaf("CONTAINS", "l"), "[\"l4\", \"l5\"]"},
        {"EXCEPT_LAST", five, "LINES", "EXCEPT_LAST", 2, 1, -1, "INTO", leaf("CONTAINS", "l"),
         "[\"l1\", \"l2\", \"l3\"]"},
        {"EXCEPT_FIRST", five, "LINES", "EXCEPT_FIRST", 2, 1, -1, "INTO", leaf("CONTAINS", "l"),
         "[\"l3\", \"l4\", \"l5\"]"},
        {"ALTERNATE from 2", five, "LINES", "ALTERNATE", 0, 2, -1, "INTO", leaf("CONTAINS", "l"),
         "[\"l2\", \"l4\"]"},
        {"LIMIT", five, "LINES", "ALL", 0, 1, 2, "INTO", leaf("CONTAINS", "l"), "[\"l1\", \"l2\"]"},
        {"COUNT with LIMIT", "x\nx\nx\nx\nx\nx\nx\nx\nx\nx", "LINES", "ALL", 0, 1, 3, "COUNT",
         leaf("CONTAINS", "x"), "3"},
        {"words", "h\xc3\xa9llo w\xc3\xb6rld_1, 42\n-x", "WORDS", "ALL", 0, 1, -1, "INTO",
         leaf("IS_NOT_BLANK"), "[\"h\xc3\xa9llo\", \"w\xc3\xb6rld_1\", \"42\", \"x\"]"},
        {"LAST words", "a b c", "WORDS", "LAST", 1, 1, -1, "COUNT", leaf("CONTAINS", ""), "1"},
        // Empty occurrences between characters and at the end, never inside a character.
        {"empty matches", "\xc3\xa9" "a", "MATCHES", "ALL", 0, 1, -1, "INTO", leaf("REGEX", "x*"),
         "[\"\", \"\", \"\"]"},
        {"LAST matches", "a1b22c333", "MATCHES", "LAST", 2, 1, -1, "INTO", leaf("REGEX", "\\d+"),
         "[\"22\", \"333\"]"},
        {"text unit", "a\nb", "TEXT", "ALL", 0, 1, -1, "INTO", leaf("CONTAINS", "b"), "[\"a\\nb\"]"},
        {"validate pattern", "123", "TEXT", "ALL", 0, 1, -1, "VALIDATE",
         pattern({atom({"DIGIT", quantifier("ONE_OR_MORE")})}), ".T."},
        {"validate pattern needs the whole text", "12a", "TEXT", "ALL", 0, 1, -1, "VALIDATE",
         pattern({atom({"DIGIT", quantifier("ONE_OR_MORE")})}), ".F."},
        {"validate contains", "12a", "TEXT", "ALL", 0, 1, -1, "VALIDATE", leaf("CONTAINS", "2"), ".T."},
        {"empty text has no line", "", "LINES", "ALL", 0, 1, -1, "COUNT", leaf("CONTAINS", ""), "0"},
    };
    for (const row &r : rows) {
        statement st;
        st.source = str(r.text);
        st.unit = r.unit;
        st.selector = r.selector;
        st.n = ov_value_integer(r.n);
        st.s = ov_value_integer(r.s);
        st.limit = ov_value_integer(r.limit);
        st.operation = r.operation;
        st.plan = r.plan;
        EXPECT_EQ(run(context_, st).shown, r.shown) << r.name;
    }
}

TEST_F(FindEngine, DetailMapsCountLinesAndCharacters) {
    statement st;
    st.source = str("ab\r\ncd\n\xc3\xa9x\rzx");
    st.unit = "MATCHES";
    st.operation = "ITERATE";
    st.plan = leaf("REGEX", "(?<c>x)");
    EXPECT_EQ(run(context_, st).shown,
              "[{\"Value\": \"x\", \"Source\": \"<text>\", \"Line\": 3, \"Column\": 2, "
              "\"Start\": 9, \"End\": 10, \"Length\": 1, \"UnitIndex\": 1, \"MatchIndex\": 1, "
              "\"Groups\": [\"x\", \"x\"], \"NamedGroups\": {\"c\": \"x\"}}, "
              "{\"Value\": \"x\", \"Source\": \"<text>\", \"Line\": 4, \"Column\": 2, "
              "\"Start\": 12, \"End\": 13, \"Length\": 1, \"UnitIndex\": 2, \"MatchIndex\": 2, "
              "\"Groups\": [\"x\", \"x\"], \"NamedGroups\": {\"c\": \"x\"}}]");
    // A word's column counts characters before it; the match inside a line unit moves it on.
    statement words;
    words.source = str("\xc3\xa9\xc3\xa9 ab\nzz yab");
    words.unit = "LINES";
    words.marker = ov_value_logical(1);
    words.plan = leaf("REGEX", "ab");
    const std::string shown = run(context_, words).shown;
    EXPECT_NE(shown.find("\"Line\": 1, \"Column\": 4, \"Start\": 5, \"End\": 7"), std::string::npos) << shown;
    EXPECT_NE(shown.find("\"Line\": 2, \"Column\": 5, \"Start\": 12, \"End\": 14"), std::string::npos) << shown;
}

TEST_F(FindEngine, FileSourcesStreamAndStopEarly) {
    const std::string path = dir_.file("s.txt", "a\nx1\nb\nx2\nc\n");
    ov_value file = open(path);
    statement first;
    first.source = ov_value_copy(file);
    first.kind = "FILE";
    first.selector = "FIRST";
    first.n = ov_value_integer(2);
    first.plan = leaf("CONTAINS", "x");
    EXPECT_EQ(run(context_, first).shown, "[\"x1\"]");
    EXPECT_EQ(readline(file), "b");  // FIRST 2 read no further than line 2
    close(file);

    file = open(dir_.file("c.txt", "x\nx\nx\nx\nx\n"));
    statement count;
    count.source = ov_value_copy(file);
    count.kind = "file";
    count.operation = "COUNT";
    count.limit = ov_value_integer(3);
    count.plan = leaf("CONTAINS", "x");
    EXPECT_EQ(run(context_, count).shown, "3");
    uint64_t position = 0;
    zarno_file_error error;
    zarno_file_error_init(&error);
    EXPECT_TRUE(zarno_file_position(context_, &file, &position, &error));
    EXPECT_EQ(position, 6u);  // after the third line
    zarno_file_error_free(&error);
    close(file);

    // A FILE line ends at LF only; detail positions are absolute in the file.
    file = open(dir_.file("d.txt", "skip\na\rb\nc x\n"));
    EXPECT_EQ(readline(file), "skip");
    statement details;
    details.source = ov_value_copy(file);
    details.kind = "FILE";
    details.marker = ov_value_logical(1);
    details.plan = leaf("CONTAINS", "b");
    const std::string shown = run(context_, details).shown;
    EXPECT_NE(shown.find("\"Value\": \"a\\rb\", \"Source\": \"<open-file>\", \"Line\": 1, "
                         "\"Column\": 3, \"Start\": 7, \"End\": 8"),
              std::string::npos)
        << shown;
    close(file);

    // MATCHES over a partly read FILE: Start and End are shifted by what was read before.
    file = open(dir_.file("m.txt", "skip\nabc x\n"));
    EXPECT_EQ(readline(file), "skip");
    statement matches;
    matches.source = ov_value_copy(file);
    matches.kind = "FILE";
    matches.unit = "MATCHES";
    matches.operation = "ITERATE";
    matches.plan = leaf("REGEX", "x");
    const std::string shifted = run(context_, matches).shown;
    EXPECT_NE(shifted.find("\"Line\": 1, \"Column\": 5, \"Start\": 9, \"End\": 10"),
              std::string::npos)
        << shifted;
    close(file);

    statement by_path;
    by_path.source = str(dir_.file("p.txt", "one\ntwo words\n"));
    by_path.kind = "PATH";
    by_path.unit = "WORDS";
    by_path.operation = "COUNT";
    by_path.plan = leaf("IS_NOT_BLANK");
    EXPECT_EQ(run(context_, by_path).shown, "3");
}

// A statement's regex work has one time budget (lowered here to a tenth of a second): nested
// quantifiers over runs of 21 "a" spend it in every kind of unit and operation, and each
// reports it as it reports PCRE2's match limit: ZRG1400, "... failed with PCRE2 code -47".
TEST_F(FindEngine, CatastrophicConditionsSpendTheStatementsBudget) {
    regex_call::time_limit lowered(100);
    std::string runs;
    std::string lines;
    for (int i = 0; i < 1000; ++i) {
        runs += std::string(21, 'a') + "X";
        lines += std::string(21, 'a') + "X\n";
    }
    const std::string path = dir_.file("runs.txt", lines);
    struct row {
        const char *name;
        void (*shape)(statement &, const std::string &runs, const std::string &path);
        const char *message;
    };
    const row rows[] = {
        {"lines from a path",
         [](statement &s, const std::string &, const std::string &p) {
             s.source = str(p);
             s.kind = "PATH";
             s.operation = "COUNT";
             s.plan = leaf("REGEX", "(?:a+)+b|c");
         },
         "regular-expression matching"},
        {"matches",
         [](statement &s, const std::string &r, const std::string &) {
             s.source = str(r);
             s.unit = "MATCHES";
             s.operation = "COUNT";
             s.plan = leaf("REGEX", "(?:a+)+b|X");
         },
         "FIND MATCHES"},
        {"replace",
         [](statement &s, const std::string &r, const std::string &) {
             s.source = str(r);
             s.unit = "MATCHES";
             s.operation = "REPLACE";
             s.marker = str("-");
             s.plan = leaf("REGEX", "(?:a+)+b|X");
         },
         "Natural Pattern matching"},
        {"split",
         [](statement &s, const std::string &r, const std::string &) {
             s.source = str(r);
             s.unit = "MATCHES";
             s.operation = "SPLIT";
             s.plan = leaf("REGEX", "(?:a+)+b|X");
         },
         "Natural Pattern matching"},
        {"lines of cheap positions",
         [](statement &s, const std::string &, const std::string &) {
             // A few hundred steps at each position of each line: 2,000 lines of them once
             // ran to the end under a probe that was never counted.
             std::string as;
             for (int i = 0; i < 2000; ++i) {
                 as += std::string(99, 'a') + "\n";
             }
             s.source = str(as);
             s.operation = "COUNT";
             s.plan = leaf("REGEX", "(?:a|a){8}b|X");
         },
         "regular-expression matching"},
        {"validate",
         [](statement &s, const std::string &, const std::string &) {
             // Anchored to the whole text, so one start position, which runs into PCRE2's own
             // match limit.
             s.source = str(std::string(30, 'a') + "Xb");
             s.unit = "TEXT";
             s.operation = "VALIDATE";
             s.plan = leaf("REGEX", "(?:a+)+b");
         },
         "regular-expression matching"},
    };
    for (const row &r : rows) {
        statement st;
        r.shape(st, runs, path);
        regex_call::outcome result = run(context_, st);
        EXPECT_EQ(result.code, "ZRG1400") << r.name << " " << result.message;
        EXPECT_EQ(result.status, ZARNO_REGEX_MATCH_ERROR) << r.name;
        EXPECT_EQ(result.engine_code, PCRE2_ERROR_MATCHLIMIT) << r.name;
        EXPECT_EQ(result.message, std::string(r.message) + " failed with PCRE2 code -47")
            << r.name;
    }
}

// The budget grows with the bytes: a streamed file of several MiB and 100,000 matches of one
// text still answer in full.
TEST_F(FindEngine, LargeOrdinaryWorkStaysWithinTheBudget) {
    std::string text;
    for (int i = 0; i < 100000; ++i) {
        text += "alpha beta 2026-01-0" + std::to_string(i % 9 + 1) + " gamma delta epsilon\n";
    }
    ASSERT_GT(text.size(), 4u << 20);
    statement lines;
    lines.source = str(dir_.file("large.txt", text));
    lines.kind = "PATH";
    lines.operation = "COUNT";
    lines.plan = leaf("REGEX", "(\\w+) (\\d{4})-(\\d{2})-(\\d{2}) .*n$");
    EXPECT_EQ(run(context_, lines).shown, "100000");
    statement matches;
    matches.source = str(text);
    matches.unit = "MATCHES";
    matches.operation = "COUNT";
    matches.plan = leaf("REGEX", "\\d{4}-\\d{2}-\\d{2}");
    EXPECT_EQ(run(context_, matches).shown, "100000");
    // Deep patterns keep a backtracking point per repetition on the JIT stack; with PCRE2's own
    // 32 KiB they failed from a dozen KB.
    std::string abs;
    for (int i = 0; i < (2 << 20); ++i) {
        abs += "ab";
    }
    statement deep;
    deep.source = str(abs);
    deep.unit = "MATCHES";
    deep.operation = "COUNT";
    deep.plan = leaf("REGEX", "^(?:ab)*$");
    EXPECT_EQ(run(context_, deep).shown, "1");
    statement quoted;
    quoted.source = str("\"" + abs + "\\\"\" x");
    quoted.unit = "MATCHES";
    quoted.operation = "COUNT";
    quoted.plan = leaf("REGEX", "\"(?:[^\"\\\\]|\\\\.)*\"");
    EXPECT_EQ(run(context_, quoted).shown, "1");
}

// Detail MAPs are bounded per statement: past the bound the statement fails with "ZRG1600"
// instead of gathering until the process runs out of memory. The bound is lowered here to what
// a few hundred MAPs take.
TEST_F(FindEngine, DetailedResultsAreBoundedPerStatement) {
    zf_gather_limit_set(256 * 1024);
    std::string text;
    for (int i = 0; i < 10000; ++i) {
        text += "x1 ";
    }
    for (const char *operation : {"ITERATE", "INTO"}) {
        statement st;
        st.source = str(text);
        st.unit = "MATCHES";
        st.operation = operation;
        st.marker = ov_value_logical(1);
        st.plan = leaf("REGEX", "(?<d>x)(\\d)");
        regex_call::outcome result = run(context_, st);
        EXPECT_EQ(result.code, "ZRG1600") << operation;
        EXPECT_EQ(result.status, ZARNO_REGEX_OUT_OF_MEMORY) << operation;
        EXPECT_EQ(result.message, "cannot allocate detailed FIND result") << operation;
    }
    // Without details the same statement answers, and so do details within the bound.
    statement plain;
    plain.source = str(text);
    plain.unit = "MATCHES";
    plain.operation = "COUNT";
    plain.plan = leaf("REGEX", "(?<d>x)(\\d)");
    EXPECT_EQ(run(context_, plain).shown, "10000");
    statement few;
    few.source = str(text.substr(0, 300));
    few.unit = "MATCHES";
    few.operation = "ITERATE";
    few.plan = leaf("REGEX", "(?<d>x)(\\d)");
    regex_call::outcome kept = run(context_, few, true);
    ASSERT_TRUE(kept.ok) << kept.message;
    EXPECT_EQ(ov_array_count(&kept.value), 100u);
    // The name and the number of a group, and group 0 and "Value", share one STRING.
    const ov_value *first = ov_array_at(&kept.value, 0);
    const ov_value *groups = ov_map_get_text(first, "Groups");
    EXPECT_EQ(ov_map_get_text(first, "Value")->as.node, ov_array_at(groups, 0)->as.node);
    EXPECT_EQ(ov_map_get_text(ov_map_get_text(first, "NamedGroups"), "d")->as.node,
              ov_array_at(groups, 1)->as.node);
    EXPECT_EQ(regex_call::shown_of(*first),
              "{\"Value\": \"x1\", \"Source\": \"<text>\", \"Line\": 1, \"Column\": 1, "
              "\"Start\": 0, \"End\": 2, \"Length\": 2, \"UnitIndex\": 1, \"MatchIndex\": 1, "
              "\"Groups\": [\"x1\", \"x\", \"1\"], \"NamedGroups\": {\"d\": \"x\"}}");
    ov_value_release(&kept.value);
    zf_gather_limit_set(0);
}

// Gathering under an address-space limit, in a child whose limit leaves 224 MiB beyond what it
// has mapped: four million results of one letter took about 115 bytes each without details and
// far more with them, and the process ended on "out of memory" past any TRY. The bound now comes
// from the room left under the limit (half of it: four million shared STRINGs count 128 MB), and
// results without details count against it too, so each statement fails with ZRG1600 and the
// child goes on.
TEST_F(FindEngine, GatheringIsBoundedUnderAnAddressSpaceLimit) {
    struct row {
        const char *operation;
        bool details;
    };
    for (const row &r : {row{"INTO", false}, row{"INTO", true}, row{"ITERATE", true}}) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (!zt::limit_address_space(uint64_t{224} << 20)) {
                _exit(3);
            }
            statement st;
            st.source = str(std::string(4000000, 'a'));
            st.unit = "MATCHES";
            st.operation = r.operation;
            st.marker = ov_value_logical(r.details ? 1 : 0);
            st.plan = leaf("REGEX", "a");
            const regex_call::outcome result = run(context_, st);
            _exit(result.code == "ZRG1600" ? 0 : result.ok ? 1 : 2);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status)) << r.operation << " " << r.details << " status " << status;
        EXPECT_EQ(WEXITSTATUS(status), 0) << r.operation << " " << r.details;
    }
    // Without a limit the same statement answers, equal results sharing one STRING.
    statement st;
    st.source = str(std::string(100000, 'a'));
    st.unit = "MATCHES";
    st.plan = leaf("REGEX", "a");
    regex_call::outcome all = run(context_, st, true);
    ASSERT_TRUE(all.ok) << all.message;
    ASSERT_EQ(ov_array_count(&all.value), 100000u);
    EXPECT_EQ(ov_array_at(&all.value, 0)->as.node, ov_array_at(&all.value, 99999)->as.node);
    ov_value_release(&all.value);
}

TEST_F(FindEngine, SourceFailures) {
    statement missing;
    missing.source = str(dir_.path("none.txt"));
    missing.kind = "PATH";
    missing.plan = leaf("CONTAINS", "a");
    regex_call::outcome result = run(context_, missing);
    EXPECT_EQ(result.status, ZARNO_REGEX_FILE_ERROR);
    EXPECT_EQ(result.code, "ZFI6001");
    EXPECT_EQ(result.message.rfind("cannot open FIND source: cannot open '", 0), 0u) << result.message;

    // A NUL in the path never reaches the system.
    const std::string real = dir_.file("real.txt", "a\n");
    statement nul;
    nul.source = str(real + std::string("\0x", 2));
    nul.kind = "PATH";
    nul.plan = leaf("CONTAINS", "a");
    result = run(context_, nul);
    EXPECT_EQ(result.status, ZARNO_REGEX_FILE_ERROR);
    EXPECT_EQ(result.code, "ZFI6000");

    ov_value written = open(dir_.path("w.txt"), "w");
    statement write_only;
    write_only.source = ov_value_copy(written);
    write_only.kind = "FILE";
    write_only.plan = leaf("CONTAINS", "a");
    result = run(context_, write_only);
    EXPECT_EQ(result.status, ZARNO_REGEX_FILE_ERROR);
    EXPECT_EQ(result.code, "ZFI6002");
    close(written);

    struct row {
        const char *kind;
        ov_value source;
        const char *message;
    };
    for (row r : {row{"TEXT", ov_value_integer(1), "FIND FROM TEXT requires a STRING"},
                  row{"FILE", str("x"), "FIND FROM FILE requires an OPEN() FILE handle"},
                  row{"PATH", str(""), "FIND FROM requires a non-empty filename"},
                  row{"URL", str("x"), "unknown FIND source kind 'URL'"}}) {
        statement st;
        st.source = r.source;
        st.kind = r.kind;
        st.plan = leaf("CONTAINS", "a");
        EXPECT_EQ(run(context_, st).message, r.message);
    }

    // Text that is not UTF-8 fails with PCRE2's own code.
    for (const char *unit : {"LINES", "MATCHES", "WORDS"}) {
        statement bad;
        bad.source = str("ok\n\xff\xfe");
        bad.unit = unit;
        bad.plan = leaf("REGEX", "o");
        result = run(context_, bad);
        EXPECT_EQ(result.status, ZARNO_REGEX_MATCH_ERROR) << unit;
        EXPECT_EQ(result.code, "ZRG1400") << unit;
        EXPECT_LT(result.engine_code, 0) << unit;
    }
}

}  // namespace
