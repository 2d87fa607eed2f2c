// The first generation called through its entry point: the SHA-256 and PBKDF2 known answers,
// password records and the records that must verify FALSE, the argument refusals with their
// codes, and the built-ins reached through the registry from a running program.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "modules/crypto/crypto.h"
#include "modules/crypto/crypto_internal.h"
#include "modules/registry.h"
#include "runtime/support/entered_runtime.h"
#include "vm/support/ir_builder.h"
#include "vm/support/program_run.h"

namespace {

// Filled by CryptoV1::call. On success code is empty; on a refusal it holds the error code, or
// "<null>" if the call set none. text holds a string result or "TRUE"/"FALSE" for a logical one,
// and stays empty for other kinds.
struct outcome {
    bool ok = false;
    std::string code;
    uint32_t kind = 0;
    std::string text;
};

// The string is cut to 2 * length digits, so it does not depend on a terminator. The digits must
// fit the 256-character buffer; the 64-byte keys passed here need 128.
std::string hex(const unsigned char *bytes, size_t length) {
    char text[256];
    zarno_crypto_hex(bytes, length, text);
    return std::string(text, 2 * length);
}

class CryptoV1 : public EnteredRuntime {
protected:
    // Calls the built-in and releases the arguments and the result.
    outcome call(const char *name, std::vector<ov_value> arguments) {
        outcome result;
        // Both outputs start with wrong contents, an integer 7 and "stale" strings, so a call that
        // forgets to write them is caught: success must clear error.code and a refusal must reset
        // out to null.
        ov_value out = ov_value_integer(7);
        zarno_builtin_error error{"stale", "stale"};
        result.ok = zarno_crypto_builtin_invoke(context_, name, arguments.data(), arguments.size(),
                                                &out, &error);
        result.code = result.ok ? "" : (error.code != nullptr ? error.code : "<null>");
        if (result.ok) {
            EXPECT_EQ(error.code, nullptr);
        } else {
            EXPECT_EQ(out.kind, OV_VALUE_NULL);
        }
        result.kind = out.kind;
        if (out.kind == OV_VALUE_STRING) {
            result.text.assign(ov_value_string_data(&out), ov_value_string_length(&out));
        } else if (out.kind == OV_VALUE_LOGICAL) {
            result.text = out.as.logical != 0 ? "TRUE" : "FALSE";
        }
        // The text was copied into result above, because the string data belongs to out and must
        // not be read after this release. The arguments arrive by value, so callers hand them over
        // and do not release them again.
        ov_value_release(&out);
        for (ov_value &argument : arguments) {
            ov_value_release(&argument);
        }
        return result;
    }

    // The key is a parameter so that tests can pass other spellings and names: "Iterations" and
    // "iterations" are accepted as options, "Rounds" is refused. The returned map goes into an
    // argument list and is released by call.
    ov_value iterations(const char *key, int64_t count) {
        ov_value map = ov_value_map();
        EXPECT_TRUE(ov_map_set(&map, ov_value_string(key), ov_value_integer(count)));
        return map;
    }
};

// This calls the derivation function directly and needs no runtime, hence TEST and not TEST_F. The
// 64-byte output spans two 32-byte SHA-256 blocks, so the numbering of the second block is checked
// as well as the first.
TEST(CryptoV1Derivation, Pbkdf2MatchesTheScryptPaperVectors) {
    struct row {
        const char *password;
        const char *salt;
        uint32_t iterations;
        const char *expected;
    };
    const row rows[] = {
        {"passwd", "salt", 1,
         "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
         "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
        {"Password", "NaCl", 80000,
         "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
         "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d"},
    };
    for (const row &r : rows) {
        unsigned char out[64];
        ASSERT_TRUE(zarno_crypto_pbkdf2(reinterpret_cast<const unsigned char *>(r.password),
                                        std::strlen(r.password),
                                        reinterpret_cast<const unsigned char *>(r.salt),
                                        std::strlen(r.salt), r.iterations, out, sizeof(out)));
        EXPECT_EQ(hex(out, sizeof(out)), r.expected) << r.password;
    }
}

TEST_F(CryptoV1, Sha256MatchesTheNistExamples) {
    // The lengths matter as much as the text. The 56-byte message leaves no room for the padding
    // byte and the 8-byte length in one 64-byte block (56 + 1 + 8 = 65), so padding spills into a
    // second block. The million letters run through many blocks.
    const std::pair<std::string, const char *> rows[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto &[input, expected] : rows) {
        const outcome result = call("sha256", {ov_value_string_n(input.data(), input.size())});
        EXPECT_TRUE(result.ok);
        EXPECT_EQ(result.text, expected);
    }
}

TEST_F(CryptoV1, SecureRandomGivesFreshLowercaseHex) {
    // 4096 is the largest count accepted and 1 the smallest; RefusalsCarryTheirCodes tries 0 and
    // 4097. Each byte becomes two digits, hence 8192 and 2. The mixed spelling of the name shows
    // that lookup ignores case.
    const outcome first = call("SECURERANDOM", {ov_value_integer(4096)});
    const outcome second = call("SecureRandom", {ov_value_integer(4096)});
    ASSERT_TRUE(first.ok);
    EXPECT_EQ(first.text.size(), 8192u);
    EXPECT_EQ(first.text.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(first.text, second.text);
    EXPECT_EQ(call("SECURERANDOM", {ov_value_integer(1)}).text.size(), 2u);
}

TEST_F(CryptoV1, RefusalsCarryTheirCodes) {
    struct row {
        const char *name;
        std::vector<ov_value> arguments;
        const char *code;
    };
    const std::string long_password(1025, 'p');
    std::vector<row> rows;
    rows.push_back({"SECURERANDOM", {ov_value_integer(0)}, "ZCRYPTO1002"});
    rows.push_back({"SECURERANDOM", {ov_value_integer(4097)}, "ZCRYPTO1002"});
    // The value is whole, but its kind is number and not integer, so it is refused as a wrong type
    // (1001) and not as out of range (1002).
    rows.push_back({"SECURERANDOM", {ov_value_number(16.0)}, "ZCRYPTO1001"});
    rows.push_back({"SECURERANDOM", {ov_value_integer(1), ov_value_integer(1)}, "ZCRYPTO1000"});
    rows.push_back({"SHA256", {ov_value_number(1.0)}, "ZCRYPTO1001"});
    // A name this generation does not know gets the same code as a wrong argument count, 1000.
    rows.push_back({"SHA512", {ov_value_string("")}, "ZCRYPTO1000"});
    rows.push_back({"PASSWORDHASH", {ov_value_integer(1)}, "ZCRYPTO1001"});
    rows.push_back({"PASSWORDHASH", {ov_value_string(long_password.c_str())}, "ZCRYPTO1002"});
    rows.push_back({"PASSWORDHASH", {ov_value_string("pw"), ov_value_integer(1)}, "ZCRYPTO1003"});
    // 599999 is one below the 600000 that a record made without options carries. A bad count is a
    // range error (1002), while an unknown key or a count of the wrong type is an options error
    // (1003).
    rows.push_back(
        {"PASSWORDHASH", {ov_value_string("pw"), iterations("Iterations", 599999)}, "ZCRYPTO1002"});
    rows.push_back({"PASSWORDHASH", {ov_value_string("pw"), iterations("Iterations", 2000001)},
                    "ZCRYPTO1002"});
    rows.push_back(
        {"PASSWORDHASH", {ov_value_string("pw"), iterations("Rounds", 600000)}, "ZCRYPTO1003"});
    {
        // The Iterations entry is valid here, so the refusal comes from the extra key alone. Both
        // maps in this block are handed to their rows and released by call, so they are not
        // released here.
        ov_value two = iterations("Iterations", 600000);
        EXPECT_TRUE(ov_map_set(&two, ov_value_string("Salt"), ov_value_integer(1)));
        rows.push_back({"PASSWORDHASH", {ov_value_string("pw"), two}, "ZCRYPTO1003"});
        ov_value text_count = ov_value_map();
        EXPECT_TRUE(
            ov_map_set(&text_count, ov_value_string("Iterations"), ov_value_string("600000")));
        rows.push_back({"PASSWORDHASH", {ov_value_string("pw"), text_count}, "ZCRYPTO1003"});
    }
    rows.push_back({"PASSWORDVERIFY", {ov_value_string("pw"), ov_value_integer(1)}, "ZCRYPTO1001"});
    // The password length is checked even though the record is empty: an empty record with a short
    // password gives FALSE, not an error.
    rows.push_back({"PASSWORDVERIFY",
                    {ov_value_string(long_password.c_str()), ov_value_string("")},
                    "ZCRYPTO1002"});
    for (row &r : rows) {
        // Moving the arguments leaves the row's vector empty, so it does not keep values that call
        // has already released.
        const outcome result = call(r.name, std::move(r.arguments));
        EXPECT_FALSE(result.ok) << r.name;
        EXPECT_EQ(result.code, r.code) << r.name;
    }
}

TEST_F(CryptoV1, PasswordRecordsRoundTripAndMalformedOnesVerifyFalse) {
    const outcome first = call("PASSWORDHASH", {ov_value_string("correct horse")});
    const outcome second =
        call("PASSWORDHASH", {ov_value_string("correct horse"), ov_value_map()});
    const outcome slow =
        call("PASSWORDHASH", {ov_value_string("correct horse"), iterations("iterations", 1000000)});
    // This must stop the test on failure: a refused call leaves text empty, and substr(30, 32) on
    // an empty string throws.
    ASSERT_TRUE(first.ok && second.ok && slow.ok);
    // The prefix takes 30 characters, the salt 32 hex digits at 30 to 61, a "$" sits at 62 and the
    // hash fills 63 to 126, which makes 127. The seven-digit count in slow shifts everything after
    // it by one, giving 128.
    EXPECT_EQ(first.text.size(), 127u);
    EXPECT_EQ(first.text.substr(0, 30), "$zarno$1$pbkdf2-sha256$600000$");
    EXPECT_EQ(slow.text.size(), 128u);
    EXPECT_EQ(slow.text.substr(0, 31), "$zarno$1$pbkdf2-sha256$1000000$");
    EXPECT_NE(first.text.substr(30, 32), second.text.substr(30, 32)) << "a fresh salt each time";

    // A refused call would give an empty text, so comparing with "FALSE" also proves that the
    // record was answered and not rejected with an error.
    auto verify = [&](const std::string &password, const std::string &record) {
        return call("PASSWORDVERIFY", {ov_value_string(password.c_str()),
                                       ov_value_string_n(record.data(), record.size())})
            .text;
    };
    EXPECT_EQ(verify("correct horse", first.text), "TRUE");
    EXPECT_EQ(verify("correct horse", slow.text), "TRUE");
    EXPECT_EQ(verify("correct horsE", second.text), "FALSE");

    // Each of these is refused before any derivation, so the table costs nothing.
    const std::string r = first.text;
    std::string upper = r;
    // Index 40 lies in the salt. Subtracting 'a' and adding 'A' only works on a letter, so a digit
    // is first replaced by 'a': '7' ends as 'A', 'c' as 'C'.
    upper[40] = upper[40] >= 'a' ? upper[40] : 'a';
    upper[40] = static_cast<char>(upper[40] - 'a' + 'A');
    std::string upper_hash = r;
    for (size_t i = 63; i < upper_hash.size(); ++i) {
        upper_hash[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper_hash[i])));
    }
    // Each entry breaks one part of the format. substr(23) starts at the iteration count and
    // substr(30) at the salt, so the edited prefixes join the rest of the record unchanged.
    const std::vector<std::string> malformed = {
        "",
        "$zarno$2$pbkdf2-sha256$" + r.substr(23),
        "$zarno$1$pbkdf2-sha256$0600000$" + r.substr(30),
        "$zarno$1$pbkdf2-sha256$2000001$" + r.substr(30),
        "$zarno$1$pbkdf2-sha256$599999$" + r.substr(30),
        r.substr(0, 29) + "0" + r.substr(30),   // separator missing
        r.substr(0, 62) + "x" + r.substr(63),   // separator between salt and hash
        r + "0",
        r.substr(0, r.size() - 1),
        upper,
        upper_hash,
    };
    for (const std::string &record : malformed) {
        EXPECT_EQ(verify("correct horse", record), "FALSE") << record;
    }
}

TEST_F(CryptoV1, ContextMustBeTheEnteredOwnerOne) {
    // This context shares the runtime but is never entered, so the call must refuse it even on the
    // right thread.
    ov_status status = OV_STATUS_OK;
    ov_execution_context *other = ov_execution_context_create(runtime_, &status);
    ASSERT_EQ(status, OV_STATUS_OK);
    ov_value out = ov_value_null();
    ov_value count = ov_value_integer(4);
    zarno_builtin_error error{};
    EXPECT_FALSE(zarno_crypto_builtin_invoke(other, "SECURERANDOM", &count, 1, &out, &error));
    EXPECT_STREQ(error.code, "ZCRYPTO1000");
    EXPECT_STREQ(error.message, "cryptography requires its entered owner context");
    // ok starts as true so that the check after the join passes only if the call on the other
    // thread really returned false. That thread uses the fixture's entered context, so being on
    // the wrong thread is the only difference.
    bool ok = true;
    std::thread([&] {
        ok = zarno_crypto_builtin_invoke(context_, "SECURERANDOM", &count, 1, &out, &error);
    }).join();
    EXPECT_FALSE(ok);
    ov_execution_context_destroy(other);
    EXPECT_TRUE(zarno_crypto_is_builtin("passwordverify"));
    EXPECT_FALSE(zarno_crypto_is_builtin("CRYPTOKEYGEN"));
}

TEST(CryptoV1Program, RegistryRoutesTheBuiltIns) {
    // The built-ins are reached by name through the registry, so it must be installed before the
    // programs run.
    zarno_registry_install();
    // The third field is the expected error code, empty when the program should succeed. The
    // fourth is then the printed output, where FALSE appears as ".F.", or else the error message.
    const zt::main_row rows[] = {
        {"SHA256 of abc",
         [](zt::fn_builder &f) { return f.call_builtin("SHA256", {f.string("abc")}); }, "",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"SECURERANDOM out of range",
         [](zt::fn_builder &f) { return f.call_builtin("SECURERANDOM", {f.integer(0)}); },
         "ZCRYPTO1002", "secure random byte count is out of range"},
        {"a foreign record verifies FALSE",
         [](zt::fn_builder &f) {
             return f.call_builtin("PASSWORDVERIFY", {f.string("pw"), f.string("$2b$10$abc")});
         },
         "", ".F."},
    };
    zt::expect_main_rows(rows);
}

}  // namespace
