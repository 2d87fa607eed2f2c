// HPKE and the key vault: the RFC 9180 schedule with the suite of its appendix A.1, the sealed
// MAP's refusals, messages exchanged both ways with an independent implementation (@hpke/core
// under node), and key files saved and loaded through the private-file module.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "modules/crypto/crypto_call.h"
#include "modules/crypto/crypto_internal.h"
#include "modules/crypto/crypto_v2_internal.h"
#include "runtime/support/entered_runtime.h"

namespace {

using crypto_call::bytes;
using crypto_call::call;
using crypto_call::code;
using crypto_call::copy;
using crypto_call::hex;

// Checks HPKE at three levels and then the key files. The schedule tests call the internal
// functions with published inputs and compare each intermediate value, so a mismatch shows at
// which step it arose. The CryptoHpke fixture goes through the built-ins, sealing and opening
// messages between generated keys, and then exchanges messages with a node process. CryptoVault
// adds a private directory and saves and loads keys there. The call helper releases its arguments
// and hands its result to the caller, so keys are copied into each call and released at the end of
// a test.
std::string hex_of(const unsigned char *data, size_t length) {
    std::string text(2 * length, '0');
    zarno_crypto_hex(data, length, text.data());
    return text;
}

// Takes two digits for each byte, so the text must have an even length; a bad digit fails the
// test.
std::vector<unsigned char> raw(const std::string &hex_text) {
    std::vector<unsigned char> out(hex_text.size() / 2);
    EXPECT_TRUE(zarno_crypto_unhex(hex_text.data(), out.size(), out.data()));
    return out;
}

// DHKEM(X25519, HKDF-SHA256), HKDF-SHA256, AES-128-GCM: the suite of RFC 9180 A.1.
const zc_hpke_suite_ids kA1 = {
    {'K', 'E', 'M', 0x00, 0x20},
    {'H', 'P', 'K', 'E', 0x00, 0x20, 0x00, 0x01, 0x00, 0x01},
    16,
};

const char *kInfo = "4f6465206f6e2061204772656369616e2055726e";  // "Ode on a Grecian Urn"

TEST(CryptoHpkeSchedule, MatchesRfc9180BaseModeVector) {
    const std::vector<unsigned char> recipient_private =
        raw("4612c550263fc8ad58375df3f557aac531d26850903e55a9f23f21d8534e8ac8");
    const std::vector<unsigned char> enc =
        raw("37fda3567bdbd628e88668c3c8d7e97d1d1253b6d4ea6d44c150f741f1bf4431");
    const std::vector<unsigned char> info = raw(kInfo);
    EVP_PKEY *recipient = zarno_crypto_private_pkey(ZC_X25519, recipient_private.data());
    ASSERT_NE(recipient, nullptr);
    unsigned char public_key[32];
    ASSERT_TRUE(zarno_crypto_public_key(recipient, public_key));
    // The public key is checked before the schedule, which separates a wrongly imported private
    // key from a wrong derivation.
    EXPECT_EQ(hex_of(public_key, 32),
              "3948cfe0ad1ddb695d780e59077195da6c56506b027329794ab02bca80815c4d");
    zc_hpke_context context{};
    // The null sender key selects base mode; the auth test passes a public key in the same place.
    ASSERT_TRUE(zc_hpke_recipient(kA1, recipient, enc.data(), nullptr, info.data(), info.size(),
                                  &context));
    EXPECT_EQ(hex_of(context.shared_secret, 32),
              "fe0e18c9f024ce43799ae393c7e8fe8fce9d218875e8227b0187c04e7d2ea1fc");
    // The 65 bytes are one mode byte and two hashes of 32 bytes, over the PSK id and over the
    // info. With the same info and no PSK, the auth vector below has the same text except for its
    // first byte, 02 instead of 00.
    EXPECT_EQ(hex_of(context.schedule_context, 65),
              "00725611c9d98c07c03f60095cd32d400d8347d45ed67097bbad50fc56da742d07cb6cffde367bb0565"
              "ba28bb02c90744a20f5ef37f30523526106f637abb05449");
    EXPECT_EQ(hex_of(context.secret, 32),
              "12fff91991e93b48de37e7daddb52981084bd8aa64289c3788471d9a9712f397");
    // Sixteen bytes, the key length given at the end of kA1; the nonce after it has the twelve
    // bytes of AES-GCM.
    EXPECT_EQ(hex_of(context.key, 16), "4531685d41d65f03dc48f6b8302c05b0");
    EXPECT_EQ(hex_of(context.base_nonce, 12), "56d890e5accaaf011cff4b7d");

    // The sender with a fresh ephemeral key reaches the same key as the recipient.
    unsigned char ephemeral[32];
    // With random bytes there is no published value to compare with, so the two sides are compared
    // with each other.
    ASSERT_TRUE(zarno_crypto_random(ephemeral, sizeof(ephemeral)));
    zc_hpke_context sent{};
    zc_hpke_context received{};
    ASSERT_TRUE(zc_hpke_sender(kA1, ephemeral, public_key, nullptr, info.data(), info.size(),
                               &sent));
    // The recipient sees only what the sender would transmit, sent.enc, along with its own private
    // key and the same info.
    ASSERT_TRUE(zc_hpke_recipient(kA1, recipient, sent.enc, nullptr, info.data(), info.size(),
                                  &received));
    EXPECT_EQ(hex_of(sent.key, 16), hex_of(received.key, 16));
    EXPECT_EQ(hex_of(sent.base_nonce, 12), hex_of(received.base_nonce, 12));
    EVP_PKEY_free(recipient);
}

TEST(CryptoHpkeSchedule, MatchesRfc9180AuthModeVector) {
    const std::vector<unsigned char> recipient_private =
        raw("fdea67cf831f1ca98d8e27b1f6abeb5b7745e9d35348b80fa407ff6958f9137e");
    const std::vector<unsigned char> sender_private =
        raw("dc4a146313cce60a278a5323d321f051c5707e9c45ba21a3479fecdf76fc69dd");
    const std::vector<unsigned char> enc =
        raw("23fb952571a14a25e3d678140cd0e5eb47a0961bb18afcf85896e5453c312e76");
    const std::vector<unsigned char> info = raw(kInfo);
    EVP_PKEY *recipient = zarno_crypto_private_pkey(ZC_X25519, recipient_private.data());
    EVP_PKEY *sender = zarno_crypto_private_pkey(ZC_X25519, sender_private.data());
    ASSERT_TRUE(recipient != nullptr && sender != nullptr);
    unsigned char recipient_public[32];
    unsigned char sender_public[32];
    ASSERT_TRUE(zarno_crypto_public_key(recipient, recipient_public) && zarno_crypto_public_key(sender, sender_public));
    // Both derived public keys are checked first, since the sender's one goes into the call below
    // and an error there would look like a wrong schedule.
    EXPECT_EQ(hex_of(recipient_public, 32),
              "1632d5c2f71c2b38d0a8fcc359355200caa8b1ffdf28618080466c909cb69b2e");
    EXPECT_EQ(hex_of(sender_public, 32),
              "8b0c70873dc5aecb7f9ee4e62406a397b350e57012be45cf53b7105ae731790b");
    zc_hpke_context context{};
    // The recipient gets the sender's public key, never its private one; this is what turns the
    // call into auth mode.
    ASSERT_TRUE(zc_hpke_recipient(kA1, recipient, enc.data(), sender_public, info.data(),
                                  info.size(), &context));
    EXPECT_EQ(hex_of(context.shared_secret, 32),
              "2d6db4cf719dc7293fcbf3fa64690708e44e2bebc81f84608677958c0d4448a7");
    EXPECT_EQ(hex_of(context.schedule_context, 65),
              "02725611c9d98c07c03f60095cd32d400d8347d45ed67097bbad50fc56da742d07cb6cffde367bb0565"
              "ba28bb02c90744a20f5ef37f30523526106f637abb05449");
    EXPECT_EQ(hex_of(context.secret, 32),
              "56c62333d9d9f7767f5b083fdfce0aa7e57e301b74029bb0cffa7331385f1dda");
    EXPECT_EQ(hex_of(context.key, 16), "b062cb2c4dd4bca0ad7c7a12bbc341e6");
    EXPECT_EQ(hex_of(context.base_nonce, 12), "a1bc314c1942ade7051ffed0");
    EVP_PKEY_free(recipient);
    EVP_PKEY_free(sender);
}

class CryptoHpke : public EnteredRuntime {
protected:
    // The caller owns the returned key and has to release it.
    ov_value x25519() {
        crypto_call::outcome made = call("CRYPTOKEYGEN", {ov_value_string("X25519")});
        EXPECT_TRUE(made.ok);
        return made.value;
    }
    // The call releases its arguments, so it gets a copy and the caller's key remains usable.
    std::string public_of(const ov_value &key) { return hex("CRYPTOPUBLICKEY", {copy(key)}); }
};

TEST_F(CryptoHpke, SealedMessagesOpenOnlyWithTheirModeSenderInfoAndData) {
    ov_value recipient = x25519();
    ov_value sender = x25519();
    ov_value stranger = x25519();
    const std::string recipient_public = public_of(recipient);
    const std::string sender_public = public_of(sender);

    crypto_call::outcome base =
        call("CRYPTOHPKESEAL", {bytes(recipient_public), bytes("68656c6c6f"), bytes("01"),
                                bytes("02")});
    // The fifth argument, a sender's private key, makes this auth mode; the rest is the same as in
    // the base message.
    crypto_call::outcome auth = call(
        "CRYPTOHPKESEAL",
        {bytes(recipient_public), bytes("68656c6c6f"), bytes("01"), bytes("02"), copy(sender)});
    crypto_call::outcome empty =
        call("CRYPTOHPKESEAL", {bytes(recipient_public), bytes(""), bytes(""), bytes("")});
    ASSERT_TRUE(base.ok && auth.ok && empty.ok);
    EXPECT_EQ(ov_map_count(&base.value), 6u);
    // The tests read the sealed map by position: 3 is the mode, 4 the encapsulated key and 5 the
    // ciphertext.
    const ov_map_entry *mode = ov_map_entry_at(&auth.value, 3);
    EXPECT_EQ(mode->value.as.integer, 2);
    // Sealing an empty text leaves just the 16 bytes of the AES-GCM tag.
    EXPECT_EQ(ov_array_count(ov_map_entry_at(&empty.value, 5)->value.kind == OV_VALUE_ARRAY
                                 ? &ov_map_entry_at(&empty.value, 5)->value
                                 : nullptr),
              16u);

    // Opens with the recipient's key and gives the plaintext as hexadecimal or "error" and the
    // code, so an empty plaintext can be told from a failure. An empty sender leaves the fifth
    // argument out, which asks for base mode.
    auto open = [&](const ov_value &sealed, const char *info, const char *aad,
                    const std::string &from) {
        std::vector<ov_value> arguments = {copy(recipient), copy(sealed), bytes(info), bytes(aad)};
        if (!from.empty()) {
            arguments.push_back(bytes(from));
        }
        return hex("CRYPTOHPKEOPEN", std::move(arguments));
    };
    EXPECT_EQ(open(base.value, "01", "02", ""), "68656c6c6f");
    EXPECT_EQ(open(auth.value, "01", "02", sender_public), "68656c6c6f");
    EXPECT_EQ(open(empty.value, "", "", ""), "");
    // A message whose mode does not fit the number of arguments is refused as a bad call, 2201.
    // The three cases after these two fit in form but have a wrong sender, info or additional
    // data, and end in 2204, the same code for all of them.
    EXPECT_EQ(open(base.value, "01", "02", sender_public), "error ZCRYPTO2201");
    EXPECT_EQ(open(auth.value, "01", "02", ""), "error ZCRYPTO2201");
    EXPECT_EQ(open(auth.value, "01", "02", public_of(stranger)), "error ZCRYPTO2204");
    EXPECT_EQ(open(base.value, "03", "02", ""), "error ZCRYPTO2204");
    EXPECT_EQ(open(base.value, "01", "", ""), "error ZCRYPTO2204");

    // A seventh entry, or mode 1, is not a sealed message of this suite.
    ov_value seventh = ov_value_map();
    ov_value mode_one = ov_value_map();
    for (uint64_t i = 0; i < 6; ++i) {
        const ov_map_entry *entry = ov_map_entry_at(&base.value, i);
        // The first map gets the six entries unchanged and a seventh after the loop. The second
        // differs only in entry 3, so its refusal is due to the mode.
        EXPECT_TRUE(ov_map_set(&seventh, copy(entry->key), copy(entry->value)));
        EXPECT_TRUE(ov_map_set(&mode_one, copy(entry->key),
                               i == 3 ? ov_value_integer(1) : copy(entry->value)));
    }
    EXPECT_TRUE(ov_map_set(&seventh, ov_value_string("extra"), ov_value_integer(0)));
    EXPECT_EQ(open(seventh, "01", "02", ""), "error ZCRYPTO2201");
    EXPECT_EQ(open(mode_one, "01", "02", ""), "error ZCRYPTO2201");

    EXPECT_EQ(code("CRYPTOHPKESEAL", {bytes(std::string(64, '0')), bytes(""), bytes(""),
                                      bytes("")}),
              "ZCRYPTO2202");
    // A map stands where the sender's key belongs; a value of the wrong kind has its own code,
    // 2203.
    EXPECT_EQ(code("CRYPTOHPKESEAL",
                   {bytes(recipient_public), bytes(""), bytes(""), bytes(""), copy(base.value)}),
              "ZCRYPTO2203");
    // The key is a valid X25519 key, but the message was sealed for another one, so this counts as
    // a failed opening and not as a bad argument.
    EXPECT_EQ(code("CRYPTOHPKEOPEN", {copy(sender), copy(base.value), bytes("01"), bytes("02")}),
              "ZCRYPTO2204");

    // The calls above worked on copies, so the keys and sealed maps still have to be released
    // here.
    for (ov_value *value : {&seventh, &mode_one, &base.value, &auth.value, &empty.value,
                            &recipient, &sender, &stranger}) {
        ov_value_release(value);
    }
}

// ---- the independent peer ----

std::string interop_dir() {
    return std::string(ZARNO_TEST_DATA) + "/../interop";
}

// The value of "key":"..." in a one-line JSON answer of the peer; "" when absent.
std::string field(const std::string &line, const std::string &key) {
    // A plain text search, not a JSON parser: it needs the key and value without spaces around the
    // colon, and a value without escaped quotes. In {"public":"ab"} the marker is found at 1 and
    // has 10 characters, so the value starts at 11 and ends before the quote at 13.
    const std::string marker = "\"" + key + "\":\"";
    const size_t at = line.find(marker);
    if (at == std::string::npos) {
        // An error answer has no such field, so callers can compare with "" to see that the peer
        // refused.
        return "";
    }
    const size_t start = at + marker.size();
    return line.substr(start, line.find('"', start) - start);
}

// Sends the request lines to the peer through a pipe and returns its answer lines.
std::vector<std::string> ask_peer(const std::vector<std::string> &requests) {
    // popen gives a pipe in one direction only, so the requests go in through a temporary file on
    // the peer's standard input and the answers come back through the pipe.
    char path[] = "/tmp/zarno-hpke-XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    std::string all;
    for (const std::string &request : requests) {
        all += request + "\n";
    }
    EXPECT_EQ(write(fd, all.data(), all.size()), static_cast<ssize_t>(all.size()));
    close(fd);
    // The command changes directory first so that node finds the script and its modules; with && a
    // failed cd gives a failing status, which the check on pclose reports.
    const std::string command = "cd '" + interop_dir() + "' && node hpke_peer.mjs < '" + path + "'";
    std::vector<std::string> answers;
    FILE *pipe = popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    if (pipe != nullptr) {
        // One read is taken as one answer, so an answer line has to be shorter than this buffer.
        char buffer[65536];
        while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) {
            std::string line(buffer);
            if (!line.empty() && line.back() == '\n') {
                line.pop_back();
            }
            answers.push_back(line);
        }
        EXPECT_EQ(pclose(pipe), 0);
    }
    // The file may go only after pclose, when the peer has finished reading it.
    unlink(path);
    return answers;
}

TEST_F(CryptoHpke, InteroperatesWithAnIndependentImplementation) {
    struct stat status {};
    ASSERT_EQ(stat((interop_dir() + "/node_modules/@hpke/core").c_str(), &status), 0)
        << "run scripts/install-deps.sh: the peer is installed by npm ci in tests/interop";

    // The peer's own key pairs: one recipient for our messages, whose private key we also
    // import to open the peer's messages sent to it.
    std::vector<std::string> answers = ask_peer({R"({"op":"keypair"})", R"({"op":"keypair"})"});
    // Answers are matched to requests by position, so their number is checked before one is
    // picked.
    ASSERT_EQ(answers.size(), 2u);
    const std::string peer_public = field(answers[0], "public");
    const std::string peer_private = field(answers[0], "private");
    const std::string our_private = field(answers[1], "private");
    ASSERT_EQ(peer_public.size(), 64u);

    // The second pair from the peer becomes our recipient. Importing its private key lets the
    // built-ins open what the peer seals later on.
    crypto_call::outcome ours = call("CRYPTOKEYIMPORT", {ov_value_string("X25519"), bytes(our_private)});
    ov_value sender = x25519();
    ASSERT_TRUE(ours.ok);
    // The public half is derived from the imported key and not taken from the answer, so the
    // import is tested along the way.
    const std::string ours_public = public_of(ours.value);
    const std::string sender_public = public_of(sender);
    const std::string plaintext = "7a61726e6f20746f206e6f6465";
    crypto_call::outcome base =
        call("CRYPTOHPKESEAL", {bytes(peer_public), bytes(plaintext), bytes("aa"), bytes("bb")});
    crypto_call::outcome auth = call("CRYPTOHPKESEAL", {bytes(peer_public), bytes(plaintext),
                                                        bytes("aa"), bytes("bb"), copy(sender)});
    ASSERT_TRUE(base.ok && auth.ok);
    auto entry_hex = [](const ov_value &map, uint64_t index) {
        return crypto_call::hex_of(ov_map_entry_at(&map, index)->value);
    };
    // The request is put together as text; the values are hexadecimal and need no escaping. The
    // sender's key is added only for an auth message.
    auto open_request = [&](const ov_value &sealed, const std::string &from) {
        std::string request = R"({"op":"open","private":")" + peer_private + R"(","enc":")" +
                              entry_hex(sealed, 4) + R"(","ciphertext":")" + entry_hex(sealed, 5) +
                              R"(","info":"aa","aad":"bb")";
        if (!from.empty()) {
            request += R"(,"sender_public":")" + from + "\"";
        }
        return request + "}";
    };
    // The text stops after "auth": on purpose; the two requests below complete it with false or
    // true and the closing brace.
    const std::string seal_request = R"({"op":"seal","recipient":")" + ours_public +
                                     R"(","plaintext":")" + plaintext +
                                     R"(","info":"cc","aad":"dd","auth":)";
    answers = ask_peer({open_request(base.value, ""), open_request(auth.value, sender_public),
                        open_request(auth.value, ours_public), seal_request + "false}",
                        seal_request + "true}"});
    ASSERT_EQ(answers.size(), 5u);
    EXPECT_EQ(field(answers[0], "plaintext"), plaintext) << answers[0];
    EXPECT_EQ(field(answers[1], "plaintext"), plaintext) << answers[1];
    // This request names our recipient's key as the sender of a message sealed by another key. The
    // peer must refuse it, so the field is missing and reads as "".
    EXPECT_EQ(field(answers[2], "plaintext"), "") << "the wrong sender must not open";

    // Builds the map that CRYPTOHPKESEAL would have returned, from the peer's answer. The ids are
    // those of RFC 9180, and aead_id 2 is AES-256-GCM, whereas the schedule vectors above use
    // AES-128-GCM.
    auto sealed_map = [](const std::string &answer, int mode) {
        ov_value map = ov_value_map();
        EXPECT_TRUE(ov_map_set(&map, ov_value_string("kem_id"), ov_value_integer(32)));
        EXPECT_TRUE(ov_map_set(&map, ov_value_string("kdf_id"), ov_value_integer(1)));
        EXPECT_TRUE(ov_map_set(&map, ov_value_string("aead_id"), ov_value_integer(2)));
        EXPECT_TRUE(ov_map_set(&map, ov_value_string("mode"), ov_value_integer(mode)));
        EXPECT_TRUE(ov_map_set(&map, ov_value_string("enc"), bytes(field(answer, "enc"))));
        EXPECT_TRUE(
            ov_map_set(&map, ov_value_string("ciphertext"), bytes(field(answer, "ciphertext"))));
        return map;
    };
    EXPECT_EQ(hex("CRYPTOHPKEOPEN",
                  {copy(ours.value), sealed_map(answers[3], 0), bytes("cc"), bytes("dd")}),
              plaintext);
    // In auth mode the peer also reports the public key it sealed with, which goes in as the fifth
    // argument; mode 2 in the map has to agree with that.
    EXPECT_EQ(hex("CRYPTOHPKEOPEN", {copy(ours.value), sealed_map(answers[4], 2), bytes("cc"),
                                     bytes("dd"), bytes(field(answers[4], "sender_public"))}),
              plaintext);
    for (ov_value *value : {&ours.value, &sender, &base.value, &auth.value}) {
        ov_value_release(value);
    }
}

// ---- the key vault ----

class CryptoVault : public CryptoHpke {
protected:
    void SetUp() override {
        CryptoHpke::SetUp();
        char pattern[] = "/tmp/zarno-vault-XXXXXX";
        // mkdtemp creates the directory with mode 0700, which the vault requires; a wider mode is
        // refused, as the last test shows.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory_ = pattern;
        file_ = directory_ + "/signing.key";
    }
    void TearDown() override {
        // The file goes first, because rmdir removes only an empty directory.
        unlink(file_.c_str());
        rmdir(directory_.c_str());
        CryptoHpke::TearDown();
    }
    std::string read_file() {
        std::ifstream in(file_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    void write_file(const std::string &text) {
        // Removing the old file first means that the text goes into a new one, with nothing left
        // of the previous record or its mode.
        unlink(file_.c_str());
        std::ofstream(file_) << text;
        // The stream creates the file with a mode that depends on the umask. Without this step a
        // load could fail over the permissions instead of the content.
        chmod(file_.c_str(), 0600);
    }
    std::string directory_;
    std::string file_;
};

// Exactly twelve bytes, the shortest passphrase accepted; the refusal test tries one of eleven.
const char *kPassphrase = "twelve bytes";

TEST_F(CryptoVault, SavedKeysLoadWithTheirAlgorithmAndPublicKey) {
    crypto_call::outcome signer = call("CRYPTOKEYGEN", {ov_value_string("ED25519")});
    ASSERT_TRUE(signer.ok);
    crypto_call::outcome saved = call("CRYPTOKEYSAVE", {copy(signer.value),
                                                        ov_value_string(file_.c_str()),
                                                        ov_value_string(kPassphrase)});
    ASSERT_TRUE(saved.ok) << saved.code;
    // The result of saving is the length of the record: 13 characters of prefix and 180
    // hexadecimal digits, which stand for 90 bytes.
    EXPECT_EQ(saved.value.as.integer, 193);
    struct stat status {};
    ASSERT_EQ(stat(file_.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    const std::string first = read_file();
    EXPECT_EQ(first.size(), 193u);
    EXPECT_EQ(first.substr(0, 29), "zarno-key-v1:5a41524b45593121");  // the prefix and magic

    crypto_call::outcome loaded =
        call("CRYPTOKEYLOAD", {ov_value_string(file_.c_str()), ov_value_string(kPassphrase)});
    ASSERT_TRUE(loaded.ok) << loaded.code;
    // Equal public keys show that the private key survived the round trip, without having to
    // expose it.
    EXPECT_EQ(public_of(loaded.value), public_of(signer.value));
    // The argument is a well-formed 32-byte value, so the refusal is about the key: an Ed25519 key
    // may not be used for X25519.
    EXPECT_EQ(code("CRYPTOX25519", {copy(loaded.value), bytes(std::string(64, '1'))}),
              "ZCRYPTO2203")
        << "a loaded key keeps its algorithm";

    // Saving again replaces the file, with a fresh salt and nonce.
    EXPECT_TRUE(call("CRYPTOKEYSAVE", {copy(signer.value), ov_value_string(file_.c_str()),
                                       ov_value_string(kPassphrase)})
                    .ok);
    const std::string second = read_file();
    EXPECT_EQ(second.size(), 193u);
    // Characters 41 to 96 stand for the 28 bytes of salt and nonce. Key and passphrase are the
    // same in both saves, so a difference can come only from fresh random values.
    EXPECT_NE(first.substr(41, 56), second.substr(41, 56));
    ov_value_release(&signer.value);
    ov_value_release(&loaded.value);
    ov_value_release(&saved.value);
}

TEST_F(CryptoVault, RefusalsCarryTheirCodes) {
    ov_value key = x25519();
    auto save = [&](const std::string &passphrase) {
        return code("CRYPTOKEYSAVE", {copy(key), ov_value_string(file_.c_str()),
                                      ov_value_string(passphrase.c_str())});
    };
    auto load = [&](const std::string &passphrase) {
        return code("CRYPTOKEYLOAD",
                    {ov_value_string(file_.c_str()), ov_value_string(passphrase.c_str())});
    };
    // Eleven bytes, one too few. The refusal comes under the code for bad arguments.
    EXPECT_EQ(save("eleven byte"), "ZCRYPTO2201");
    EXPECT_EQ(load(kPassphrase), "ZCRYPTO2204") << "a missing file";
    EXPECT_EQ(save(kPassphrase), "");
    // One character more than the right passphrase. A wrong passphrase and a missing file give the
    // same code.
    EXPECT_EQ(load("twelve bytes!"), "ZCRYPTO2204");
    EXPECT_EQ(code("CRYPTOKEYSAVE", {ov_value_string("key"), ov_value_string(file_.c_str()),
                                     ov_value_string(kPassphrase)}),
              "ZCRYPTO2203");
    EXPECT_EQ(code("CRYPTOKEYLOAD", {ov_value_string(""), ov_value_string(kPassphrase)}),
              "ZCRYPTO2201");

    const std::string record = read_file();
    std::string upper = record;
    // Starts behind the 13 characters of "zarno-key-v1:", so the prefix stays intact and only the
    // hexadecimal digits change case. They still stand for the same bytes, but the record is
    // refused: only the lowercase spelling is accepted.
    for (size_t i = 13; i < upper.size(); ++i) {
        upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
    }
    write_file(upper);
    EXPECT_EQ(load(kPassphrase), "ZCRYPTO2204");
    // The control for the case above: the unchanged record goes through the same write_file and
    // loads, so the refusal was not caused by the rewriting.
    write_file(record);
    EXPECT_EQ(load(kPassphrase), "") << "the rewritten record itself still loads";

    // The content is valid and the passphrase right, so 2210 reports the permissions alone and
    // differs from the code for an unreadable record.
    chmod(file_.c_str(), 0640);
    EXPECT_EQ(load(kPassphrase), "ZCRYPTO2210") << "a group-readable file";
    // The file's mode is put back first, so that the next refusal can only be due to the
    // directory.
    chmod(file_.c_str(), 0600);
    chmod(directory_.c_str(), 0750);
    EXPECT_EQ(load(kPassphrase), "ZCRYPTO2210") << "a directory that is not private";
    // Saving checks the directory as well, not just loading.
    EXPECT_EQ(save(kPassphrase), "ZCRYPTO2210");
    chmod(directory_.c_str(), 0700);
    ov_value_release(&key);
}

}  // namespace
