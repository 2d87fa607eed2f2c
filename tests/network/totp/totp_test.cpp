// TOTP: the RFC 6238 and RFC 4226 vectors, the Base32 and option refusals with their codes,
// the owner-context rule, OpenSSL's error queue, and the built-in called from a script run by
// zarnovm.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "network/totp/totp.h"
#include "runtime/support/entered_runtime.h"
#include "runtime/value.h"

namespace {

// RFC 6238 Appendix B keys, written in Base32.
const char *kSha1Key = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
// 52 characters carry 260 bits, enough for the 32-byte key the contract test expects, and four '='
// fill the last group of eight: 52 + 4 = 56.
const char *kSha256Key = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZA====";
// 103 characters plus one '=' make 104, thirteen whole groups of eight. The literal is split
// across two source lines, which the compiler joins without a gap.
const char *kSha512Key =
    "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3T"
    "QOJQGEZDGNA=";

// The length is passed explicitly, so a string with a NUL inside reaches the built-in whole; the
// "NUL" row of BuiltinRefusals depends on that.
ov_value s(const std::string &text) {
    return ov_value_string_n(text.data(), text.size());
}

// Builds the options MAP from key and value pairs in the order given. Keys are values and not
// plain strings, so a test can also pass an INTEGER key. The map goes to totp(), which releases it
// with the other arguments.
ov_value options(std::vector<std::pair<ov_value, ov_value>> entries) {
    ov_value map = ov_value_map();
    for (auto &[key, value] : entries) {
        // A rejected entry is reported here, as otherwise the call would run with fewer options
        // than the test names.
        EXPECT_TRUE(ov_map_set(&map, key, value));
    }
    return map;
}

// What one call of the built-in left behind, copied into plain C++ values so that it can be
// compared after the runtime values are released. The "<null>" marker keeps a NULL pointer apart
// from an empty string.
struct call_result {
    bool ok = false;
    std::string code;     // "<null>" for a NULL code
    std::string message;  // "<null>" for a NULL message
    uint32_t kind = 0;
    std::string text;
};

// Calls the built-in on the fixture's context and releases the arguments.
call_result totp(ov_execution_context *context, std::vector<ov_value> arguments,
                 const char *name = "TOTP") {
    call_result result;
    // The result starts as INTEGER 1 and the error pair as "stale", so a call that leaves either
    // untouched shows up: refusals must turn the result into NULL, and successes must reset both
    // pointers to NULL.
    ov_value out = ov_value_integer(1);
    zarno_builtin_error pair{"stale", "stale"};
    result.ok =
        zarno_totp_builtin_invoke(context, name, arguments.data(), arguments.size(), &out, &pair);
    result.code = pair.code != nullptr ? pair.code : "<null>";
    result.message = pair.message != nullptr ? pair.message : "<null>";
    result.kind = out.kind;
    // Only a STRING has text to read; for other kinds `text` stays empty. Copying by length keeps
    // a NUL inside the result visible.
    if (out.kind == OV_VALUE_STRING) {
        result.text.assign(ov_value_string_data(&out), ov_value_string_length(&out));
    }
    // The result is released only after its text has been copied, since the data pointer belongs
    // to the value. The arguments follow, so a caller must not use or release what it passed in.
    ov_value_release(&out);
    for (ov_value &argument : arguments) {
        ov_value_release(&argument);
    }
    return result;
}

// Generates a code through the native interface, without a context. Success and refusal both come
// back as one string, the code itself or "error: <code> <message>", so a single comparison covers
// either outcome.
std::string generate(const char *secret, int64_t timestamp, uint64_t digits,
                     const char *algorithm = "SHA1", size_t size = 9,
                     zarno_builtin_error *pair_out = nullptr) {
    zarno_totp_contract_options options;
    zarno_totp_contract_options_init(&options);
    options.algorithm = algorithm;
    options.algorithm_length = std::strlen(algorithm);
    options.digits = digits;
    options.has_timestamp = 1;
    options.timestamp = timestamp;
    char code[16];
    // Filled with a nonzero byte so that the end of the returned string comes from the terminator
    // the generator writes, not from zeros that happened to be in the buffer.
    std::memset(code, 'x', sizeof(code));
    zarno_builtin_error pair{nullptr, nullptr};
    // `size` is the capacity the generator is told, not the real one. Tests pass less than a code
    // needs to provoke the refusal; it must not exceed the 16 bytes of `code`.
    const bool ok =
        zarno_totp_generate_at(secret, std::strlen(secret), &options, code, size, &pair);
    if (pair_out != nullptr) {
        *pair_out = pair;
    }
    // A refusal is expected to set both the code and the message, as both are joined into the
    // string here.
    return ok ? std::string(code) : std::string("error: ") + pair.code + " " + pair.message;
}

using Totp = EnteredRuntime;

// Runs each time with each of the three algorithms twice, natively and through the built-in, so
// the two paths are held to the same digits. With the default period of 30, time 59 falls in step
// 59 / 30 = 1.
TEST_F(Totp, Rfc6238Vectors) {
    struct row {
        // The last row, 20000000000, does not fit in 32 bits, so the time has to stay 64 bits wide
        // all the way to the counter.
        int64_t time;
        const char *sha1;
        const char *sha256;
        const char *sha512;
    };
    const row rows[] = {
        {59, "94287082", "46119246", "90693936"},
        {1111111109, "07081804", "68084774", "25091201"},
        {1111111111, "14050471", "67062674", "99943326"},
        {1234567890, "89005924", "91819424", "93441116"},
        {2000000000, "69279037", "90698825", "38618901"},
        {20000000000, "65353130", "77737706", "47863826"},
    };
    // Each algorithm goes with the key of its own length. The order must match `expected` in the
    // loop, as one index k picks from both.
    const std::pair<const char *, const char *> keys[] = {
        {"SHA1", kSha1Key}, {"SHA256", kSha256Key}, {"SHA512", kSha512Key}};
    for (const row &r : rows) {
        const char *expected[] = {r.sha1, r.sha256, r.sha512};
        for (int k = 0; k < 3; ++k) {
            SCOPED_TRACE(std::string(keys[k].first) + " at " + std::to_string(r.time));
            EXPECT_EQ(generate(keys[k].second, r.time, 8, keys[k].first), expected[k]);
            // The option names are deliberately spelled in mixed case, "Digits", "algorithm" and
            // "TIMESTAMP", to show that they are matched without regard to case.
            const call_result result =
                totp(context_,
                     {s(keys[k].second), options({{s("Digits"), ov_value_integer(8)},
                                                  {s("algorithm"), s(keys[k].first)},
                                                  {s("TIMESTAMP"), ov_value_integer(r.time)}})});
            ASSERT_TRUE(result.ok) << result.message;
            EXPECT_EQ(result.kind, OV_VALUE_STRING);
            EXPECT_EQ(result.text, expected[k]);
            // On success the built-in leaves NULL in both fields, whereas
            // zarno_totp_contract_prepare leaves empty strings, as the contract test below checks.
            EXPECT_EQ(result.code, "<null>");
            EXPECT_EQ(result.message, "<null>");
        }
    }
    // The same keys without their padding, and in lower case.
    EXPECT_EQ(generate("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZA", 59, 8, "sha256"),
              "46119246");
    EXPECT_EQ(generate("gezdgnbvgy3tqojqgezdgnbvgy3tqojq", 59, 8), "94287082");
}

// The HOTP values are reached by choosing timestamps whose step number is the wanted counter. The
// seven-digit case lands on counter 2 as well, so its result 7359152 ends in the six digits of the
// third entry, 359152.
TEST_F(Totp, Rfc4226ValuesThroughTheTimestamp) {
    const char *hotp[] = {"755224", "287082", "359152", "969429", "338314",
                          "254676", "287922", "162583", "399871", "520489"};
    for (int counter = 0; counter < 10; ++counter) {
        // Adding 29 takes the last second of each step, so a counter that rounded up would fail:
        // for counter 9 the time is 299, and 299 / 30 is still 9. Digits and period are left at
        // their defaults of 6 and 30.
        const call_result result =
            totp(context_,
                 {s(kSha1Key), options({{s("Timestamp"), ov_value_integer(counter * 30 + 29)}})});
        ASSERT_TRUE(result.ok) << result.message;
        EXPECT_EQ(result.text, hotp[counter]) << counter;
    }
    // Seven digits, a period of 60 and a start time: counter (150 - 30) / 60 = 2.
    EXPECT_EQ(totp(context_, {s(kSha1Key), options({{s("Timestamp"), ov_value_integer(150)},
                                                    {s("StartTime"), ov_value_integer(30)},
                                                    {s("PeriodSeconds"), ov_value_integer(60)},
                                                    {s("Digits"), ov_value_integer(7)}})})
                  .text,
              "7359152");
    // Timestamp equal to StartTime is counter 0.
    EXPECT_EQ(totp(context_, {s(kSha1Key), options({{s("Timestamp"), ov_value_integer(100)},
                                                    {s("StartTime"), ov_value_integer(100)}})})
                  .text,
              "755224");
}

TEST_F(Totp, TheClockWithoutATimestamp) {
    // The time is taken on both sides of the call because a step may end in between. With 59
    // before and 60 after, the call may have used step 1 or step 2, and either code is right.
    const int64_t before = static_cast<int64_t>(std::time(nullptr));
    const call_result result = totp(context_, {s(kSha1Key)});
    const int64_t after = static_cast<int64_t>(std::time(nullptr));
    ASSERT_TRUE(result.ok) << result.message;
    // Without options the code has the default six digits, which is also what the two comparison
    // codes below ask for.
    EXPECT_EQ(result.text.size(), 6u);
    EXPECT_TRUE(result.text == generate(kSha1Key, before, 6) ||
                result.text == generate(kSha1Key, after, 6))
        << result.text;
}

// Checks the Base32 rules and the prepared contract without a runtime, since these functions take
// no context.
TEST(TotpContract, SecretsAndOptions) {
    // An empty `code` marks a secret that must be accepted. The secret is a std::string so that
    // its length can cover a NUL inside it.
    struct row {
        std::string secret;
        const char *code;
        const char *message;
    };
    const char *limit = "TOTP secret must be nonempty Base32 within the size limit";
    const char *text = "TOTP secret contains invalid Base32 text";
    const char *padding = "TOTP secret contains invalid Base32 padding";
    const char *length = "TOTP secret has an invalid Base32 length";
    const char *canonical = "TOTP secret has noncanonical Base32 padding or pad bits";
    // Five bits per character make only some lengths possible: 1, 3 or 6 characters in the last
    // group cannot end on a whole byte. Spare bits must be zero, so "AE" passes with its two spare
    // bits clear and "AB" fails. Padding may be left out, but if present must fill the group
    // exactly. 4097 characters hit the size limit before the length rule.
    const row rows[] = {
        {"GEZA====", "", ""},
        {"GEZA", "", ""},
        {"AE", "", ""},
        {std::string(4096, 'A'), "", ""},
        {"", "ZTOTP1002", limit},
        {std::string(4097, 'A'), "ZTOTP1002", limit},
        {"GEZA===", "ZTOTP1002", canonical},
        {"GEZA=====", "ZTOTP1002", canonical},
        {"========", "ZTOTP1002", canonical},
        {"AB", "ZTOTP1002", canonical},
        {"GEZB", "ZTOTP1002", canonical},
        {"GEZDGNA=", "", ""},
        {"GEZDGNB=", "ZTOTP1002", canonical},
        {"AAAAAAAA========", "ZTOTP1002", canonical},
        {"GEZA=A", "ZTOTP1002", padding},
        {"GEZA= ", "ZTOTP1002", padding},
        {"G", "ZTOTP1002", length},
        {"GEZ", "ZTOTP1002", length},
        {"GEZDGN", "ZTOTP1002", length},
        {"GEZD GNBV", "ZTOTP1002", text},
        {"GEZD-GNBV", "ZTOTP1002", text},
        {"GEZDGNB1", "ZTOTP1002", text},
        {"GEZDGNB\n", "ZTOTP1002", text},
        {std::string("GE\0A", 4), "ZTOTP1002", text},
    };
    for (const row &r : rows) {
        // Cut to 40 characters so that the 4096-character rows do not flood the failure output.
        SCOPED_TRACE(r.secret.substr(0, 40));
        zarno_totp_contract contract;
        zarno_builtin_error pair{nullptr, nullptr};
        // A null options pointer is accepted and means the defaults.
        const bool ok = zarno_totp_contract_prepare(r.secret.data(), r.secret.size(), nullptr,
                                                    &contract, &pair);
        EXPECT_EQ(ok, r.code[0] == '\0');
        // On success the pair holds empty strings and not NULL: it starts as NULL here, so the
        // call itself must have set them.
        EXPECT_STREQ(pair.code, r.code);
        EXPECT_STREQ(pair.message, r.message);
    }

    zarno_totp_contract_options options;
    zarno_totp_contract_options_init(&options);
    zarno_totp_contract contract;
    // The 32-byte key is used with the default algorithm SHA1, showing that the key length is not
    // tied to the algorithm. A null error pair is accepted too.
    ASSERT_TRUE(zarno_totp_contract_prepare(kSha256Key, std::strlen(kSha256Key), &options,
                                            &contract, nullptr));
    EXPECT_EQ(contract.key_length, 32u);
    EXPECT_EQ(contract.algorithm, ZARNO_TOTP_SHA1);
    EXPECT_EQ(contract.digits, 6u);
    EXPECT_EQ(contract.period_seconds, 30u);
    // With no timestamp given, the contract only records that one is still needed and leaves the
    // counter at 0; the clock is not read at this stage.
    EXPECT_EQ(contract.needs_timestamp, 1);
    EXPECT_EQ(contract.counter, 0u);
    options.has_timestamp = 1;
    options.timestamp = 1111111109;
    options.start_time = 9;
    ASSERT_TRUE(zarno_totp_contract_prepare(kSha1Key, 32, &options, &contract, nullptr));
    // (1111111109 - 9) / 30 = 37037036 with 20 seconds left over, which are dropped.
    EXPECT_EQ(contract.counter, 37037036u);
    EXPECT_EQ(contract.needs_timestamp, 0);
    // 32 characters of five bits each are 160 bits, or 20 bytes.
    EXPECT_EQ(contract.key_length, 20u);

    zarno_builtin_error pair{nullptr, nullptr};
    // A missing output is refused with a message of its own, even though the secret is valid.
    EXPECT_FALSE(zarno_totp_contract_prepare(kSha1Key, 32, nullptr, nullptr, &pair));
    EXPECT_STREQ(pair.message, "TOTP contract output is required");
    EXPECT_EQ(zarno_totp_contract_options_init(nullptr), nullptr);
}

// The buffer must hold the digits and a terminator: 8 digits need 9 bytes and 6 digits need 7, so
// each size one below that is refused.
TEST(TotpGenerate, BufferAndTimestamp) {
    zarno_builtin_error pair{nullptr, nullptr};
    EXPECT_EQ(generate(kSha1Key, 59, 8, "SHA1", 9), "94287082");
    EXPECT_EQ(generate(kSha1Key, 59, 8, "SHA1", 8, &pair),
              "error: ZTOTP1000 TOTP output buffer is too small");
    EXPECT_EQ(generate(kSha1Key, 59, 8, "SHA1", 7, &pair),
              "error: ZTOTP1000 TOTP output buffer is too small");
    EXPECT_EQ(generate(kSha1Key, 59, 6, "SHA1", 6, &pair),
              "error: ZTOTP1000 TOTP output buffer is too small");
    // The same moment with fewer digits keeps the low end of the number: 94287082 becomes 287082.
    EXPECT_EQ(generate(kSha1Key, 59, 6, "SHA1", 7), "287082");

    zarno_totp_contract_options options;
    zarno_totp_contract_options_init(&options);
    char code[9];
    // The native generator does not fall back on the clock. Options without a timestamp are
    // refused, and reading the time is left to the caller.
    EXPECT_FALSE(zarno_totp_generate_at(kSha1Key, 32, &options, code, sizeof(code), &pair));
    EXPECT_STREQ(pair.code, "ZTOTP2001");
    EXPECT_STREQ(pair.message, "TOTP native generation requires a resolved timestamp");
    // The options still have no timestamp, yet the answer is about the buffer, so the buffer is
    // checked first. A capacity of zero counts as no buffer at all.
    EXPECT_FALSE(zarno_totp_generate_at(kSha1Key, 32, &options, nullptr, 9, &pair));
    EXPECT_STREQ(pair.message, "TOTP output buffer is required");
    EXPECT_FALSE(zarno_totp_generate_at(kSha1Key, 32, &options, code, 0, &pair));
    EXPECT_STREQ(pair.message, "TOTP output buffer is required");
}

TEST(TotpGenerate, LeavesOpenSslsErrorQueueAsItWas) {
    ERR_clear_error();
    // An error of the test's own stands for one a caller has not yet read. The generator must
    // neither consume it nor add to it.
    ERR_raise(ERR_LIB_USER, 42);
    const unsigned long mine = ERR_peek_last_error();
    ASSERT_NE(mine, 0u);
    EXPECT_EQ(generate(kSha512Key, 59, 8, "SHA512"), "90693936");
    // The peek functions return the oldest and the newest entry. If both are still this error,
    // nothing was queued before or after it.
    EXPECT_EQ(ERR_peek_error(), mine);
    EXPECT_EQ(ERR_peek_last_error(), mine);
    generate("AB", 59, 8);  // refused by the contract
    EXPECT_EQ(ERR_peek_last_error(), mine);
    ERR_clear_error();
    // The same check from an empty queue: a successful call must leave no entry behind.
    EXPECT_EQ(generate(kSha1Key, 59, 8), "94287082");
    EXPECT_EQ(ERR_peek_error(), 0u);
}

// One row for each refusal, with its exact code and message. Except for the rows about the secret
// or the argument count, the secret is valid, so the refusal can only come from the options.
TEST_F(Totp, BuiltinRefusals) {
    using entries = std::vector<std::pair<ov_value, ov_value>>;
    struct row {
        const char *what;
        // A function and not a finished list, because totp() releases its arguments: each row
        // builds fresh values just before its own call.
        std::function<std::vector<ov_value>()> arguments;
        const char *code;
        const char *message;
    };
    // Turns a maker of option entries into a maker of whole argument lists. The inner lambda
    // captures `make` by value since it is called long after this one has returned.
    auto with = [](std::function<entries()> make) {
        return [make] { return std::vector<ov_value>{s(kSha1Key), options(make())}; };
    };
    auto integer = [with](const char *key, int64_t value) {
        return with([key, value] { return entries{{s(key), ov_value_integer(value)}}; });
    };
    const char *expects = "TOTP expects secret and optional options MAP";
    const char *times =
        "TOTP time values must be nonnegative and Timestamp must not precede StartTime";
    const row rows[] = {
        {"no argument", [] { return std::vector<ov_value>{}; }, "ZTOTP1000", expects},
        {"three",
         [] {
             return std::vector<ov_value>{s(kSha1Key), options({}), ov_value_null()};
         },
         "ZTOTP1000", expects},
        {"INTEGER secret", [] { return std::vector<ov_value>{ov_value_integer(1)}; }, "ZTOTP1001",
         "TOTP secret must be a STRING"},
        {"bad secret", [] { return std::vector<ov_value>{s("AB")}; }, "ZTOTP1002",
         "TOTP secret has noncanonical Base32 padding or pad bits"},
        {"NULL options",
         [] {
             return std::vector<ov_value>{s(kSha1Key), ov_value_null()};
         },
         "ZTOTP1003", "TOTP options must be a MAP"},
        {"six entries", with([] {
             // There are five known options, so six entries are refused by count alone. The
             // message, "invalid or duplicate", differs from the one an unknown name gets.
             entries six;
             for (const char *key :
                  {"Digits", "PeriodSeconds", "Algorithm", "Timestamp", "StartTime", "Other"}) {
                 six.emplace_back(s(key), ov_value_integer(1));
             }
             return six;
         }),
         "ZTOTP1003", "invalid or duplicate TOTP options"},
        {"INTEGER key", with([] {
             return entries{{ov_value_integer(1), ov_value_integer(6)}};
         }),
         "ZTOTP1003", "TOTP option names must be STRING values"},
        {"twice", with([] {
             // As map keys these two differ, so both reach the built-in, which then finds the same
             // option twice when it ignores case.
             return entries{{s("digits"), ov_value_integer(6)}, {s("DIGITS"), ov_value_integer(6)}};
         }),
         "ZTOTP1003", "unknown or duplicate TOTP option"},
        {"unknown", integer("Window", 1), "ZTOTP1003", "unknown or duplicate TOTP option"},
        {"NUMBER digits", with([] {
             // A NUMBER is refused even when its value is whole; there is no silent conversion to
             // INTEGER.
             return entries{{s("Digits"), ov_value_number(6)}};
         }),
         "ZTOTP1003", "TOTP numeric options must be INTEGER values"},
        {"INTEGER algorithm", integer("Algorithm", 1), "ZTOTP1003",
         "TOTP Algorithm must be a STRING"},
        {"SHA-256", with([] {
             return entries{{s("Algorithm"), s("SHA-256")}};
         }),
         "ZTOTP1004", "TOTP Algorithm must be SHA1, SHA256 or SHA512"},
        {"MD5", with([] {
             return entries{{s("Algorithm"), s("MD5")}};
         }),
         "ZTOTP1004", "TOTP Algorithm must be SHA1, SHA256 or SHA512"},
        {"NUL", with([] {
             // Five bytes, the last a NUL. A comparison that stopped at the NUL would take this
             // for SHA1.
             return entries{{s("Algorithm"), s(std::string("SHA1\0", 5))}};
         }),
         "ZTOTP1004", "TOTP Algorithm must be SHA1, SHA256 or SHA512"},
        {"Digits 5", integer("Digits", 5), "ZTOTP1005",
         "TOTP Digits must be an integer from 6 through 8"},
        {"Digits 9", integer("Digits", 9), "ZTOTP1005",
         "TOTP Digits must be an integer from 6 through 8"},
        {"Digits -1", integer("Digits", -1), "ZTOTP1005",
         "TOTP Digits must be an integer from 6 through 8"},
        {"PeriodSeconds 0", integer("PeriodSeconds", 0), "ZTOTP1006",
         "TOTP PeriodSeconds must be an integer from 1 through 86400"},
        {"PeriodSeconds 86401", integer("PeriodSeconds", 86401), "ZTOTP1006",
         "TOTP PeriodSeconds must be an integer from 1 through 86400"},
        {"StartTime -1", integer("StartTime", -1), "ZTOTP1007", times},
        {"Timestamp -1", integer("Timestamp", -1), "ZTOTP1007", times},
        {"before StartTime", with([] {
             return entries{{s("Timestamp"), ov_value_integer(99)},
                            {s("StartTime"), ov_value_integer(100)}};
         }),
         "ZTOTP1007", times},
        {"StartTime in the future", integer("StartTime", 40000000000), "ZTOTP1007", times},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        const call_result result = totp(context_, r.arguments());
        EXPECT_FALSE(result.ok);
        // totp() starts the result as INTEGER 1, so NULL here shows that a refusal overwrites it.
        EXPECT_EQ(result.kind, OV_VALUE_NULL);
        EXPECT_EQ(result.code, r.code);
        EXPECT_EQ(result.message, r.message);
    }
    // An unknown function name gets the message for wrong arguments, while the right name is
    // accepted in any case. A null context is accepted as well while the fixture's own is entered.
    EXPECT_EQ(totp(context_, {s(kSha1Key)}, "TOTPX").message, expects);
    EXPECT_TRUE(totp(context_, {s(kSha1Key)}, "totp").ok);
    EXPECT_TRUE(totp(nullptr, {s(kSha1Key)}).ok);
    EXPECT_TRUE(
        totp(context_, {s(kSha1Key), options({{s("Algorithm"), s("sha256")},
                                              {s("PeriodSeconds"), ov_value_integer(86400)}})})
            .ok);
}

TEST_F(Totp, OnlyTheEnteredOwnerContext) {
    const char *owner = "TOTP requires its entered owner context";
    ov_status status = OV_STATUS_OK;
    // A second context of the same runtime, created but not entered. It exists only for this call
    // and is destroyed straight after.
    ov_execution_context *other = ov_execution_context_create(runtime_, &status);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(totp(other, {s(kSha1Key)}).message, owner);  // not entered
    ov_execution_context_destroy(other);

    std::string message;
    ov_value secret = s(kSha1Key);
    std::thread other_thread([&] {
        zarno_builtin_error pair{nullptr, nullptr};
        ov_value out = ov_value_null();
        // Called directly and not through totp(), which would release the argument on this thread.
        // The secret is made and released on the owner's thread; here it is only lent.
        EXPECT_FALSE(zarno_totp_builtin_invoke(context_, "TOTP", &secret, 1, &out, &pair));
        message = pair.message != nullptr ? pair.message : "";
    });
    // The join must come before `message` is read, as the other thread writes it without a lock.
    other_thread.join();
    ov_value_release(&secret);
    EXPECT_EQ(message, owner);
}

// ---- a script run by zarnovm ----

std::string run(const std::string &command) {
    // Collects the command's standard output and appends "<exit N>" when it ends with a nonzero
    // status, so callers compare one string for both output and status. Standard error is included
    // only if the command redirects it.
    std::string output;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return "<popen failed>";
    }
    char buffer[256];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        output.append(buffer, n);
    }
    const int status = pclose(pipe);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        output += "<exit " + std::to_string(WEXITSTATUS(status)) + ">";
    }
    return output;
}

TEST(TotpScript, ZarnovmGetsAString) {
    const std::string build = ZARNO_BUILD_DIR;
    const std::string zarnoc = build + "/zarnoc";
    const std::string zarnovm = build + "/zarnovm";
    // Both programs are run from the build directory, so a missing one is reported as such and not
    // as a puzzling difference in output.
    ASSERT_TRUE(std::filesystem::exists(zarnoc) && std::filesystem::exists(zarnovm))
        << "build zarnoc and zarnovm first";
    // The process id in the name keeps test processes running side by side from overwriting each
    // other's file.
    const std::filesystem::path out = std::filesystem::temp_directory_path() /
                                      ("zarno_totp_" + std::to_string(getpid()) + ".zbc");
    const std::string source = std::string(ZARNO_TEST_DATA) + "/network/totp/totp_script.zarno";
    // An empty string means that the compiler printed nothing and ended with status 0; a warning
    // alone would already fail this.
    ASSERT_EQ(run(zarnoc + " -o " + out.string() + " " + source + " 2>&1"), "");
    const std::string output = run(zarnovm + " " + out.string() + " 2>&1");
    // Removed before the comparison, so a mismatch leaves no file behind.
    std::filesystem::remove(out);
    EXPECT_EQ(output,
              "STRING 94287082\n"
              "ZTOTP1002: TOTP secret has noncanonical Base32 padding or pad bits\n"
              "ZUR1003: URL scheme must be HTTP or HTTPS\n");
}

}  // namespace
