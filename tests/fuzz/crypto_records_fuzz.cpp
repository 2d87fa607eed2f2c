// The cryptography module's readers of outside bytes, each stopping before any key derivation:
// the first byte chooses the password-record parser (0), the key vault's text and record-head
// checks (1) or the sealed HPKE MAP's field checks on a MAP decoded from JSON (2); the rest is
// the input. Whatever a reader accepts must be what its writer would have written.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "modules/crypto/crypto_internal.h"
#include "modules/crypto/crypto_v2_internal.h"
#include "runtime/json.h"
#include "runtime/value.h"

namespace {

void password_record(const char *text, size_t length) {
    zarno_crypto_password_record record{};
    if (!zarno_crypto_parse_password_record(text, length, &record)) {
        return;
    }
    char again[160];
    int used = snprintf(again, sizeof(again), "$zarno$1$pbkdf2-sha256$%u$", record.iterations);
    zarno_crypto_hex(record.salt, sizeof(record.salt), again + used);
    used += 32;
    again[used++] = '$';
    zarno_crypto_hex(record.hash, sizeof(record.hash), again + used);
    used += 64;
    if (record.iterations < 600000 || record.iterations > 2000000 ||
        static_cast<size_t>(used) != length || memcmp(again, text, length) != 0) {
        abort();
    }
}

void vault_text(const char *text, size_t length) {
    unsigned char record[ZC_VAULT_RECORD];
    if (!zarno_crypto_vault_parse(text, length, record)) {
        return;
    }
    char again[2 * ZC_VAULT_RECORD];
    zarno_crypto_hex(record, sizeof(record), again);
    if (length != ZC_VAULT_TEXT || memcmp(text + 13, again, sizeof(again)) != 0 ||
        memcmp(record, "ZARKEY1!", 8) != 0 || record[8] < 1 || record[8] > 3) {
        abort();
    }
}

void sealed_map(const char *text, size_t length) {
    const std::string json(text, length);
    ov_value map = ov_value_null();
    char *message = nullptr;
    if (!ov_json_decode_value(json.c_str(), &map, &message)) {
        ov_value_string_free(message);
        return;
    }
    for (bool auth : {false, true}) {
        zc_hpke_fields fields{};
        if (zarno_crypto_hpke_check_fields(&map, auth, &fields) &&
            (ov_map_count(&map) != 6 || ov_array_count(fields.enc) != 32 ||
             ov_array_count(fields.ciphertext) < 16)) {
            abort();
        }
    }
    ov_value_release(&map);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 1 << 16) {
        return 0;
    }
    const char *text = reinterpret_cast<const char *>(data + 1);
    switch (data[0] % 3) {
        case 0:
            password_record(text, size - 1);
            break;
        case 1:
            vault_text(text, size - 1);
            break;
        default:
            sealed_map(text, size - 1);
            break;
    }
    return 0;
}
