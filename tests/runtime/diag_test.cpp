/*
 * Exercises the diagnostic list from runtime/diag.h by filling a list, reading its public fields
 * and comparing the printed text byte for byte. Entries go in through a printf-like call, a fuller
 * form that adds severity, code, location and length, and a plain-text form. print_list captures
 * what the source printer writes, and a null source yields the one-line forms alone. The DiagTest
 * fixture initialises and frees a list around its tests; the excerpt and listing tests own their
 * lists, so they must call init before adding and free at the end.
 */
#include "runtime/diag.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/support/capture_stream.h"

namespace {

// The result holds the caller's name pointer, so the text must live as long as the location does;
// the callers here pass string literals or null.
ov_source_location at(const char *name, int32_t line, int32_t column) {
    return ov_source_location{name, 0, line, column};
}

// The list is taken by const reference, so one list can be printed several times, with and without
// source, and the outputs compared.
std::string print_list(const ov_diag &list, const char *source) {
    return capture_stream([&](FILE *out) { ov_diag_print_source(&list, source, out); });
}

// TearDown runs even when an ASSERT ends a test early, so tests need no cleanup of their own for
// this list.
class DiagTest : public ::testing::Test {
protected:
    void SetUp() override { ov_diag_init(&list); }
    void TearDown() override { ov_diag_free(&list); }
    ov_diag list;
};

TEST_F(DiagTest, OneLineFormFillsDefaults) {
    ov_source_location named = at("main.zs", 3, 7);
    ov_source_location unnamed = at(nullptr, 0, 0);
    ov_diag_add(&list, &named, "expected %s, found %d", "THEN", 42);
    ov_diag_add_ex(&list, OV_DIAG_WARNING, "OVW2101", &named, 4, "unused %s", "x");
    ov_diag_add_ex(&list, OV_DIAG_NOTE, "", &unnamed, 0, "declared here");
    // The code has 20 letters and comes out as its first 15, ending in O. Severity 7 matches no
    // known one, so the word printed is "diagnostic".
    ov_diag_add_ex(&list, static_cast<ov_diag_severity>(7), "ABCDEFGHIJKLMNOPQRST", nullptr, 1,
                   "odd");
    ov_diag_add_text(&list, OV_DIAG_ERROR, nullptr, &named, 1, nullptr);

    EXPECT_EQ(print_list(list, nullptr),
              "main.zs:3:7: error OV0000: expected THEN, found 42\n"
              "main.zs:3:7: warning OVW2101: unused x\n"
              "<source>:0:0: note OV0000: declared here\n"
              "<source>:0:0: diagnostic ABCDEFGHIJKLMNO: odd\n"
              "main.zs:3:7: error OV0000: unknown diagnostic\n");
    // The one-line printer is the excerpt printer without source text.
    EXPECT_EQ(capture_stream([&](FILE *out) { ov_diag_print(&list, out); }),
              print_list(list, nullptr));

    // An ASSERT, not an EXPECT, because the lines below index the entries and a shorter list would
    // send them past the stored ones.
    ASSERT_EQ(list.count, 5u);
    // ov_diag_add takes no length, so its entries mark one byte.
    EXPECT_EQ(list.entries[0].length, 1u);
    EXPECT_EQ(list.entries[1].length, 4u);
    EXPECT_EQ(list.entries[2].length, 1u) << "length 0 is stored as 1";
    // The two errors are the first entry, added without naming a severity, and the last, added as
    // plain text.
    EXPECT_EQ(list.error_count, 2u);
    EXPECT_EQ(list.warning_count, 1u) << "notes and unknown severities count as neither";
}

TEST_F(DiagTest, SeverityNames) {
    EXPECT_STREQ(ov_diag_severity_name(OV_DIAG_NOTE), "note");
    EXPECT_STREQ(ov_diag_severity_name(OV_DIAG_WARNING), "warning");
    EXPECT_STREQ(ov_diag_severity_name(OV_DIAG_ERROR), "error");
    EXPECT_STREQ(ov_diag_severity_name(static_cast<ov_diag_severity>(3)), "diagnostic");
    // With all bits set the value is negative if the enum is signed and huge if it is not, so a
    // lookup by severity has to hold at both ends.
    EXPECT_STREQ(ov_diag_severity_name(static_cast<ov_diag_severity>(0xFFFFFFFFu)), "diagnostic");
}

// A null list answers false to both queries. The entries are added in steps, so each answer is
// checked just before and just after the severity that may change it.
TEST_F(DiagTest, ErrorAndWarningQueries) {
    EXPECT_FALSE(ov_diag_has_errors(nullptr));
    EXPECT_FALSE(ov_diag_has_warnings(nullptr));
    EXPECT_FALSE(ov_diag_has_errors(&list));

    ov_diag_add_ex(&list, OV_DIAG_NOTE, nullptr, nullptr, 1, "n");
    ov_diag_add_ex(&list, static_cast<ov_diag_severity>(7), nullptr, nullptr, 1, "n");
    EXPECT_FALSE(ov_diag_has_errors(&list));
    EXPECT_FALSE(ov_diag_has_warnings(&list));

    ov_diag_add_ex(&list, OV_DIAG_WARNING, nullptr, nullptr, 1, "w");
    EXPECT_FALSE(ov_diag_has_errors(&list));
    EXPECT_TRUE(ov_diag_has_warnings(&list));

    // The short form has no severity argument and counts as an error.
    ov_diag_add(&list, nullptr, "e");
    EXPECT_TRUE(ov_diag_has_errors(&list));
}

// Outside text (an identifier or string from the source) must never be read as
// a format: a "%s" or "%n" in it would read or write through stray pointers.
TEST_F(DiagTest, PlainTextIsNeverAFormat) {
    const char *hostile = "name %s%n%x 100%";
    // Here the text is the whole message and is stored unchanged, including the lone percent sign
    // at its end.
    ov_diag_add_text(&list, OV_DIAG_ERROR, "OV1101", nullptr, 1, hostile);
    // Here it is an argument: the outer format is expanded once, and the signs inside the inserted
    // text stay as they are.
    ov_diag_add(&list, nullptr, "unknown name '%s'", hostile);
    ASSERT_EQ(list.count, 2u);
    EXPECT_STREQ(list.entries[0].message, hostile);
    EXPECT_STREQ(list.entries[1].message, "unknown name 'name %s%n%x 100%'");
    EXPECT_EQ(list.error_count, 2u);
}

TEST_F(DiagTest, LongMessagesAreStoredWhole) {
    // Around the size of the inline formatting buffer, and far past it.
    for (size_t size : {1022u, 1023u, 1024u, 1025u, 2000u, 100000u}) {
        std::string text(size, 'm');
        // A different last byte makes a cut visible: a 1024-byte text shortened by one would end
        // in m instead of Z.
        text.back() = 'Z';
        ov_diag_add(&list, nullptr, "%s", text.c_str());
        ov_diag_add_text(&list, OV_DIAG_ERROR, nullptr, nullptr, 1, text.c_str());
        // Each pass adds two entries, so count - 2 is the formatted one and count - 1 the plain
        // one. Both must equal the same text.
        ASSERT_EQ(std::string(list.entries[list.count - 2].message), text) << size;
        ASSERT_EQ(std::string(list.entries[list.count - 1].message), text) << size;
    }
}

TEST_F(DiagTest, GrowsAndKeepsOrder) {
    for (int i = 0; i < 100; ++i) {
        // The location dies at the end of each pass, so the line checks after the loop hold only
        // if the entry keeps its own copy of the numbers.
        ov_source_location where = at("g", i + 1, 1);
        ov_diag_add_ex(&list, i % 2 == 0 ? OV_DIAG_ERROR : OV_DIAG_WARNING, nullptr, &where, 1,
                       "entry %d", i);
    }
    ASSERT_EQ(list.count, 100u);
    // Capacity may run ahead of count, so only a lower bound is checked.
    EXPECT_GE(list.capacity, 100u);
    EXPECT_EQ(list.error_count, 50u);
    EXPECT_EQ(list.warning_count, 50u);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(list.entries[i].location.line, i + 1);
        EXPECT_EQ(std::string(list.entries[i].message), "entry " + std::to_string(i));
    }
    // Freeing clears the pointer and all counters, not just the memory. The fixture frees the same
    // list again afterwards, which relies on this state being valid.
    ov_diag_free(&list);
    EXPECT_EQ(list.entries, nullptr);
    EXPECT_EQ(list.count, 0u);
    EXPECT_EQ(list.capacity, 0u);
    EXPECT_EQ(list.error_count, 0u);
    EXPECT_EQ(list.warning_count, 0u);
    // A freed list is empty and usable again.
    ov_diag_add(&list, nullptr, "again");
    EXPECT_EQ(list.count, 1u);
}

// The first calls have no result to compare; they pass by returning without touching the null
// pointer.
TEST_F(DiagTest, NullArgumentsAreIgnored) {
    ov_diag_init(nullptr);
    ov_diag_free(nullptr);
    ov_diag_add(nullptr, nullptr, "x");
    ov_diag_add_ex(nullptr, OV_DIAG_ERROR, "C", nullptr, 1, "x");
    ov_diag_add_text(nullptr, OV_DIAG_ERROR, "C", nullptr, 1, "x");
    // One entry is stored first, so that printing to a null stream has something it would
    // otherwise write.
    ov_diag_add(&list, nullptr, "x");
    ov_diag_print(&list, nullptr);
    ov_diag_print_source(&list, "x", nullptr);
    EXPECT_EQ(capture_stream([](FILE *out) { ov_diag_print(nullptr, out); }), "");
    EXPECT_EQ(capture_stream([](FILE *out) { ov_diag_print_source(nullptr, "x", out); }), "");
}

// Lines and columns count from 1, columns and length are in bytes, and the table also holds values
// outside those ranges.
struct ExcerptCase {
    const char *what;
    const char *source;
    int32_t line;
    int32_t column;
    uint64_t length;
    const char *expected_excerpt;  // printed after the one-line form; "" for none
};

TEST(DiagExcerpt, PrintsTheLineWithCaretAndTildes) {
    const std::string twelve_lines = std::string(11, '\n') + "    abc def\nlast";
    // The marker line copies tabs and turns other bytes before the column into spaces, so the
    // caret lines up at any tab width. Tildes stop at the end of the line: in "abc def" column 5
    // with length 50 marks only the three bytes of "def".
    const ExcerptCase cases[] = {
        {"marked word on line 12", twelve_lines.c_str(), 12, 5, 3,
         " 12 |     abc def\n"
         "    |     ^~~\n"},
        {"tabs before the column are kept", "\t\tx =\t1\n", 1, 7, 1,
         " 1 | \t\tx =\t1\n"
         "   | \t\t   \t^\n"},
        {"tildes clipped at the end of the line", "abc def\n", 1, 5, 50,
         " 1 | abc def\n"
         "   |     ^~~\n"},
        {"column past the end keeps its caret, no tildes", "ab\n", 1, 6, 3,
         " 1 | ab\n"
         "   |      ^\n"},
        {"column just past the end", "ab", 1, 3, 2,
         " 1 | ab\n"
         "   |   ^\n"},
        {"length 0 marks one byte", "abc", 1, 1, 0,
         " 1 | abc\n"
         "   | ^\n"},
        {"column 0 is placed at the start", "abc", 1, 0, 2,
         " 1 | abc\n"
         "   | ^~\n"},
        {"negative column is placed at the start", "abc", 1, -4, 3,
         " 1 | abc\n"
         "   | ^~~\n"},
        {"carriage return ends the line", "one\r\ntwo words\r\nthree", 2, 5, 100,
         " 2 | two words\n"
         "   |     ^~~~~\n"},
        {"last line without a line feed", "a\nbc", 2, 2, 1,
         " 2 | bc\n"
         "   |  ^\n"},
        {"empty line", "a\n\nb", 2, 1, 4,
         " 2 | \n"
         "   | ^\n"},
        {"line 0 has no excerpt", "abc\n", 0, 1, 1, ""},
        {"negative line has no excerpt", "abc\n", -1, 1, 1, ""},
        {"line past the end has no excerpt", "abc\ndef", 3, 1, 1, ""},
        {"empty source has only line 1", "", 2, 1, 1, ""},
    };
    for (const ExcerptCase &c : cases) {
        ov_diag list;
        ov_diag_init(&list);
        ov_source_location where{"f.zs", 0, c.line, c.column};
        ov_diag_add_ex(&list, OV_DIAG_ERROR, "OV1101", &where, c.length, "bad");
        // The heading repeats the column as it was given, such as 0 or -4; moving it to the start
        // affects only the caret.
        std::string head = "f.zs:" + std::to_string(c.line) + ":" + std::to_string(c.column) +
                           ": error OV1101: bad\n";
        EXPECT_EQ(print_list(list, c.source), head + c.expected_excerpt) << c.what;
        EXPECT_EQ(print_list(list, nullptr), head) << c.what << " (no source text)";
        ov_diag_free(&list);
    }
}

TEST(DiagExcerpt, GutterWidthFollowsTheLineNumber) {
    std::string source;
    // Source line i reads "L" plus i, so a wrong line in the excerpt shows up as a mismatch with
    // its gutter number.
    for (int i = 1; i <= 1000; ++i) {
        source += "L" + std::to_string(i) + "\n";
    }
    ov_diag list;
    ov_diag_init(&list);
    for (int32_t line : {9, 10, 999, 1000}) {
        ov_source_location where{"w", 0, line, 2};
        ov_diag_add_ex(&list, OV_DIAG_NOTE, "N1", &where, 9, "here");
    }
    EXPECT_EQ(print_list(list, source.c_str()),
              "w:9:2: note N1: here\n"
              " 9 | L9\n"
              "   |  ^\n"
              "w:10:2: note N1: here\n"
              " 10 | L10\n"
              "    |  ^~\n"
              "w:999:2: note N1: here\n"
              " 999 | L999\n"
              "     |  ^~~\n"
              "w:1000:2: note N1: here\n"
              " 1000 | L1000\n"
              "      |  ^~~~\n");
    ov_diag_free(&list);
}

// A line longer than 512 bytes, or a column beyond that, is shown as a window
// of 80 bytes on each side of the column, with "..." where it was cut; the
// caret and the tildes keep their place inside the window.
TEST(DiagExcerpt, LongLinesShowAWindowAroundTheColumn) {
    std::string line;
    for (int i = 0; i < 2000; ++i) {
        line += static_cast<char>('a' + i % 26);
    }
    // The tabs are bytes 1 and 52. Column 54 is index 53, so its window ends at 53 + 80 = 133 and
    // starts at the beginning of the line without a cut.
    const std::string tabbed = "\t" + line.substr(0, 50) + "\t" + line.substr(0, 950);
    // Column 1001 is index 1000, so the window covers indexes 920 to 1079, which is 160 bytes. The
    // marker line then needs three blanks for the leading dots plus 80 before the caret. The text
    // member is a reference, so the strings above must outlive the table.
    struct {
        const char *what;
        const std::string &text;
        int32_t column;
        uint64_t length;
        std::string expected;
    } cases[] = {
        {"middle of a long line", line, 1001, 3,
         " 1 | ..." + line.substr(920, 160) + "...\n" + "   |    " + std::string(80, ' ') +
             "^~~\n"},
        {"start of a long line", line, 2, 1000,
         " 1 | " + line.substr(0, 81) + "...\n" + "   |  ^" + std::string(79, '~') + "\n"},
        {"end of a long line", line, 2000, 9,
         " 1 | ..." + line.substr(1919) + "\n" + "   |    " + std::string(80, ' ') + "^\n"},
        {"column far past the end is marked at the end", line, 1000000, 1,
         " 1 | ..." + line.substr(1920) + "\n" + "   |    " + std::string(80, ' ') + "^\n"},
        {"tabs inside the window are kept", tabbed, 54, 1,
         " 1 | " + tabbed.substr(0, 133) + "...\n" + "   | \t" + std::string(50, ' ') +
             "\t ^\n"},
    };
    for (const auto &c : cases) {
        ov_diag list;
        ov_diag_init(&list);
        ov_source_location where{"f", 0, 1, c.column};
        ov_diag_add_ex(&list, OV_DIAG_ERROR, "OV1101", &where, c.length, "bad");
        // A column far past the end, such as 1000000, is still printed as given in the heading.
        std::string head = "f:1:" + std::to_string(c.column) + ": error OV1101: bad\n";
        EXPECT_EQ(print_list(list, c.text.c_str()), head + c.expected) << c.what;
        ov_diag_free(&list);
    }
}

// After the first 100 diagnostics of a source the rest are only counted, and
// one closing line per source says how many; each source has its own count.
TEST(DiagListing, LongListingsOfOneSourceAreCut) {
    ov_diag list;
    ov_diag_init(&list);
    for (int i = 0; i < 250; ++i) {
        ov_source_location where{"a.zs", 0, i + 1, 1};
        ov_diag_add(&list, &where, "a%d", i);
    }
    // One entry over the limit of 100, which brings out the singular wording "1 more diagnostic
    // was".
    for (int i = 0; i < 101; ++i) {
        ov_source_location where{"b.zs", 0, 1, 1};
        ov_diag_add(&list, &where, "b%d", i);
    }
    ov_source_location where{"c.zs", 0, 1, 1};
    ov_diag_add(&list, &where, "c");
    std::string expected;
    for (int i = 0; i < 100; ++i) {
        expected += "a.zs:" + std::to_string(i + 1) + ":1: error OV0000: a" + std::to_string(i) +
                    "\n";
    }
    // 250 entries less the 100 shown leaves 150. The closing line stands before the first entry of
    // the next source, not at the end of the whole listing.
    expected += "a.zs: note: 150 more diagnostics were suppressed after the first 100\n";
    for (int i = 0; i < 100; ++i) {
        expected += "b.zs:1:1: error OV0000: b" + std::to_string(i) + "\n";
    }
    expected += "b.zs: note: 1 more diagnostic was suppressed after the first 100\n";
    expected += "c.zs:1:1: error OV0000: c\n";
    EXPECT_EQ(capture_stream([&](FILE *out) { ov_diag_print(&list, out); }), expected);
    // 250 + 101 + 1 = 352: the cut applies to printing, while the stored entries and the error
    // counter are unaffected.
    EXPECT_EQ(list.count, 352u) << "the list itself keeps every entry";
    EXPECT_EQ(list.error_count, 352u);
    ov_diag_free(&list);
}

}  // namespace
