// The reference bench/regex_budget.py times the regex rows against: one plain PCRE2 JIT match
// over a whole file, as the regular-expression module's documented match step runs it (UTF and
// Unicode properties, a match context with the match limit 10,000,000 and the depth limit
// 1,000), with a JIT stack large enough that no ordinary pattern runs out of it. With --all it
// walks every match as REGEXFINDALL does (after an empty match, an anchored non-empty retry,
// then one character on) and prints their count; else it prints PCRE2's result of the one
// match.
//
//     regex_plain_jit [--all] PATTERN FILE
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char **argv) {
    const bool all = argc == 4 && std::strcmp(argv[1], "--all") == 0;
    if (argc != (all ? 4 : 3)) {
        std::fprintf(stderr, "usage: regex_plain_jit [--all] PATTERN FILE\n");
        return 2;
    }
    const char *pattern = argv[all ? 2 : 1];
    std::ifstream in(argv[all ? 3 : 2], std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    int error = 0;
    PCRE2_SIZE at = 0;
    pcre2_code *code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                                     PCRE2_UTF | PCRE2_UCP, &error, &at, nullptr);
    if (code == nullptr) {
        std::fprintf(stderr, "regex_plain_jit: the pattern does not compile (%d)\n", error);
        return 2;
    }
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    pcre2_match_context *context = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(context, 10000000);
    pcre2_set_depth_limit(context, 1000);
    pcre2_jit_stack *stack = pcre2_jit_stack_create(32 * 1024, 1u << 30, nullptr);
    pcre2_jit_stack_assign(context, nullptr, stack);
    pcre2_match_data *data = pcre2_match_data_create_from_pattern(code, nullptr);
    const auto *subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    if (!all) {
        std::printf("%d\n", pcre2_match(code, subject, text.size(), 0, 0, data, context));
        return 0;
    }
    unsigned long matches = 0;
    PCRE2_SIZE offset = 0;
    uint32_t options = 0;
    uint32_t checked = 0;  // PCRE2 checks the text's UTF-8 on the first call
    for (;;) {
        const int rc =
            pcre2_match(code, subject, text.size(), offset, options | checked, data, context);
        checked = PCRE2_NO_UTF_CHECK;
        if (rc == PCRE2_ERROR_NOMATCH && options != 0 && offset < text.size()) {
            ++offset;
            while (offset < text.size() && (text[offset] & 0xC0) == 0x80) {
                ++offset;
            }
            options = 0;
            continue;
        }
        if (rc == PCRE2_ERROR_NOMATCH) {
            break;
        }
        if (rc < 0) {
            std::printf("%d\n", rc);
            return 0;
        }
        ++matches;
        const PCRE2_SIZE *ov = pcre2_get_ovector_pointer(data);
        options = ov[1] > ov[0] ? 0 : PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED;
        offset = ov[1];
        if (ov[1] == ov[0] && ov[1] >= text.size()) {
            break;
        }
    }
    std::printf("%lu\n", matches);
    return 0;
}
