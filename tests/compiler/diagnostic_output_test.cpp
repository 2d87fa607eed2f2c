// What a compile writes for a hostile source stays within a bound linear in the
// source: a run of refused bytes, a far column or a nesting cascade must not
// multiply the listing (each excerpt of a long line used to be the whole line,
// and each line of a cascade its own error).
#include <gtest/gtest.h>

#include <stdio.h>

#include <string>

#include "compiler/compile.h"
#include "runtime/diag.h"

namespace {

struct listing {
    uint64_t errors = 0;  // in the list
    std::string text;     // as ov_diag_print_source writes it
};

listing compile_listing(const std::string &source) {
    ov_diag diagnostics;
    ov_diag_init(&diagnostics);
    ov_compile_unit unit;
    EXPECT_FALSE(ov_compile_unit_build(&unit, "big.zarno", source.c_str(), &diagnostics));
    listing result;
    result.errors = diagnostics.error_count;
    FILE *stream = tmpfile();
    ov_diag_print_source(&diagnostics, source.c_str(), stream);
    long size = ftell(stream);
    rewind(stream);
    result.text.resize(size > 0 ? static_cast<size_t>(size) : 0);
    EXPECT_EQ(fread(result.text.data(), 1, result.text.size(), stream), result.text.size());
    fclose(stream);
    ov_compile_unit_free(&unit);
    ov_diag_free(&diagnostics);
    return result;
}

std::string repeat(const std::string &text, size_t count) {
    std::string out;
    out.reserve(text.size() * count);
    for (size_t i = 0; i < count; ++i) {
        out += text;
    }
    return out;
}

std::string in_main(const std::string &body) {
    return "FUNCTION Main()\n" + body + "\nRETURN 0\nENDFUNC\n";
}

// The listing is at most this many bytes per source byte, plus a constant for
// the capped excerpts. Before the listing was bounded, a line of n refused
// bytes wrote about 2n bytes per error, n errors in all.
constexpr size_t kBytesPerSourceByte = 2;
constexpr size_t kConstant = 64 * 1024;

TEST(DiagnosticOutput, HostileSourcesWriteALinearListing) {
    struct {
        const char *what;
        std::string (*source)(size_t n);
        uint64_t (*errors)(size_t n);  // in the list
    } cases[] = {
        {"a line of refused bytes",
         [](size_t n) { return in_main("x = " + std::string(n, '\xff')); },
         [](size_t n) { return static_cast<uint64_t>(n); }},
        {"one refused byte at a far column",
         [](size_t n) { return in_main(std::string(n, ' ') + "$"); },
         [](size_t) { return uint64_t{1}; }},
        {"nested IF blocks",
         [](size_t n) { return in_main(repeat("IF .T.\n", n) + repeat("ENDIF\n", n)); },
         [](size_t) { return uint64_t{1}; }},
        {"nested DO WHILE blocks",
         [](size_t n) { return in_main(repeat("DO WHILE .F.\n", n) + repeat("ENDDO\n", n)); },
         [](size_t) { return uint64_t{1}; }},
        {"errors after many blank lines",
         [](size_t n) { return in_main(std::string(n, '\n') + repeat("x = $\n", n / 100)); },
         [](size_t n) { return static_cast<uint64_t>(n / 100); }},
    };
    for (const auto &c : cases) {
        for (size_t n : {4000u, 16000u}) {
            std::string source = c.source(n);
            listing result = compile_listing(source);
            EXPECT_EQ(result.errors, c.errors(n)) << c.what << " n=" << n;
            EXPECT_LE(result.text.size(), kBytesPerSourceByte * source.size() + kConstant)
                << c.what << " n=" << n;
        }
    }
}

// A listing cut after the first diagnostics still ends by saying how many more
// there were, so a reader knows the source has more errors than shown.
TEST(DiagnosticOutput, ACutListingNamesWhatItLeftOut) {
    listing result = compile_listing(in_main("x = " + std::string(1000, '\xff')));
    EXPECT_EQ(result.errors, 1000u);
    EXPECT_NE(result.text.find("big.zarno: note: 900 more diagnostics were suppressed after the "
                               "first 100\n"),
              std::string::npos);
}

}  // namespace
