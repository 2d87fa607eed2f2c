// One SQL request and the decoding of its answer into runtime values. The response is outside
// bytes: every length is checked against what remains before it is used.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "database/vorndb/vorndb_internal.h"

namespace {

// A cursor over the response that never reads past its end.
struct reader {
    const unsigned char *p;
    size_t left;
    size_t total;  // the whole answer's length

    // Compares n with what is left before moving p, so a huge length cannot push the pointer out
    // of the buffer. A refused take changes nothing, and taking 0 bytes succeeds even at the end,
    // which an empty name or message needs.
    bool take(size_t n, const unsigned char **out) {
        if (n > left) {
            return false;
        }
        *out = p;
        p += n;
        left -= n;
        return true;
    }
    // The comma expression stores the value only once take has granted the byte, so a failed read
    // leaves *out as it was. The wider readers below work the same way.
    bool u8(uint8_t *out) {
        const unsigned char *b;
        return take(1, &b) && ((*out = b[0]), true);
    }
    bool u16(uint16_t *out) {
        const unsigned char *b;
        return take(2, &b) && ((*out = zfd_read_u16(b)), true);
    }
    bool u32(uint32_t *out) {
        const unsigned char *b;
        return take(4, &b) && ((*out = zfd_read_u32(b)), true);
    }
    bool u64(uint64_t *out) {
        const unsigned char *b;
        return take(8, &b) && ((*out = zfd_read_u64(b)), true);
    }
};

// Reads one cell: a type byte, a 32-bit length and that many bytes. The payload is taken before
// the type is judged, and *out is written only on success.
bool decode_cell(reader &r, ov_value *out) {
    uint8_t type = 0;
    uint32_t length = 0;
    const unsigned char *data = nullptr;
    if (!r.u8(&type) || !r.u32(&length) || !r.take(length, &data)) {
        return false;
    }
    switch (type) {
    case 0:
        if (length != 0) {
            return false;
        }
        *out = ov_value_null();
        return true;
    case 1:
        if (length != 8) {
            return false;
        }
        *out = ov_value_integer(static_cast<int64_t>(zfd_read_u64(data)));
        return true;
    case 2: {
        if (length != 8) {
            return false;
        }
        // The eight bytes are the bit pattern of a double, moved with memcpy because reading them
        // through a cast pointer would break the aliasing rules; 0x3FF0000000000000 becomes 1.0.
        const uint64_t bits = zfd_read_u64(data);
        double number;
        std::memcpy(&number, &bits, sizeof(number));
        *out = ov_value_number(number);
        return true;
    }
    case 3: {
        // Text ends at its first zero byte although the whole payload has been consumed: the five
        // bytes a, b, 0, c, d keep 2.
        const void *nul = std::memchr(data, '\0', length);
        const size_t kept = nul != nullptr ? static_cast<size_t>(static_cast<const unsigned char *>(nul) - data)
                                           : length;
        *out = ov_value_string_n(reinterpret_cast<const char *>(data), kept);
        return true;
    }
    default:
        return false;
    }
}

// The rows of a query response; false for anything that does not decode or trails.
bool decode_rows(reader &r, uint32_t columns, uint32_t rows, ov_value *result) {
    // Every column name takes at least 2 bytes and every cell 5: a count the bytes cannot hold
    // is refused before anything is allocated for it.
    if (columns > r.left / 2) {
        return false;
    }
    ov_value names = ov_value_array();
    bool ok = true;
    for (uint32_t i = 0; ok && i < columns; ++i) {
        uint16_t length = 0;
        const unsigned char *bytes = nullptr;
        ok = r.u16(&length) && r.take(length, &bytes) &&
             ov_array_append(&names, ov_value_string_n(reinterpret_cast<const char *>(bytes), length));
    }
    // Rows without columns take no bytes at all: at most one per byte of the answer, or a few
    // bytes could announce four billion empty MAPs.
    if (ok && (columns != 0 ? rows > r.left / (5 * static_cast<uint64_t>(columns)) : rows > r.total)) {
        // The divisor is widened to 64 bits so that five times a large column count cannot wrap.
        // With 3 columns and 30 bytes left, 30 / 15 admits 2 rows.
        ok = false;
    }
    ov_value table = ov_value_array();
    for (uint32_t row = 0; ok && row < rows; ++row) {
        ov_value map = ov_value_map();
        for (uint32_t column = 0; ok && column < columns; ++column) {
            ov_value cell = ov_value_null();
            // The column name is copied for each row because names must last until the final row
            // is built.
            ok = decode_cell(r, &cell) &&
                 ov_map_set(&map, ov_value_copy(*ov_array_at(&names, column)), cell);
        }
        // An appended map is released with the table, so only the map that failed on the way is
        // released here.
        ok = ok && ov_array_append(&table, map);
        if (!ok) {
            ov_value_release(&map);
        }
    }
    ov_value_release(&names);
    if (!ok || r.left != 0) {
        ov_value_release(&table);
        return false;
    }
    *result = table;
    return true;
}

// The answer starts with status, kind, two skipped bytes, a message length and the message; a
// successful one goes on with the affected count, columns and rows, so 24 bytes is the least it
// can have. *invalid is raised before the first read and lowered only for a server error or a full
// decode, which makes every early return in between count as malformed.
bool decode_response(const unsigned char *bytes, size_t length, uint8_t operation, ov_value *result,
                     zarno_vorndb_error *error, bool *invalid) {
    if (bytes == nullptr) {
        return false;
    }
    *invalid = true;
    reader r{bytes, length, length};
    uint8_t status = 0;
    uint8_t kind = 0;
    const unsigned char *skipped = nullptr;
    uint32_t message_length = 0;
    const unsigned char *message = nullptr;
    if (!r.u8(&status) || !r.u8(&kind) || !r.take(2, &skipped) || !r.u32(&message_length) ||
        !r.take(message_length, &message)) {
        return false;
    }
    // The server's own error is a well-formed answer, so *invalid is lowered. Its text has no
    // terminating zero, hence the explicit precision.
    if (status != 0) {
        *invalid = false;
        if (message_length == 0) {
            zfd_error_set(error, ZARNO_VORNDB_REMOTE_ERROR, 0, "ZFD5106", "Remote SQL statement failed");
        } else {
            zfd_error_set(error, ZARNO_VORNDB_REMOTE_ERROR, 0, "ZFD5106", "%.*s",
                          static_cast<int>(message_length), reinterpret_cast<const char *>(message));
        }
        return false;
    }
    uint64_t affected = 0;
    uint32_t columns = 0;
    uint32_t rows = 0;
    if (!r.u64(&affected) || !r.u32(&columns) || !r.u32(&rows)) {
        return false;
    }
    // A statement without rows must end right after the counts. An affected count above INT64_MAX,
    // such as 2^63, does not fit the integer value and becomes a double, which may round it.
    if (operation == ZFD_OP_EXECUTE) {
        if (kind != 0 || columns != 0 || rows != 0 || r.left != 0) {
            return false;
        }
        *result = affected <= static_cast<uint64_t>(INT64_MAX)
                      ? ov_value_integer(static_cast<int64_t>(affected))
                      : ov_value_number(static_cast<double>(affected));
        *invalid = false;
        return true;
    }
    if (kind != 1 || !decode_rows(r, columns, rows, result)) {
        return false;
    }
    *invalid = false;
    return true;
}

}  // namespace

bool zfd_decode_response(const unsigned char *bytes, size_t length, uint8_t operation,
                         ov_value *result, zarno_vorndb_error *error) {
    *result = ov_value_null();
    bool invalid = false;
    const bool ok = decode_response(bytes, length, operation, result, error, &invalid);
    // A server error has already been recorded by decode_response and must not be replaced by the
    // general protocol error.
    if (!ok && invalid) {
        zfd_error_set(error, ZARNO_VORNDB_PROTOCOL_ERROR, 0, "ZFD5006",
                      "invalid response from Remote VornDB server");
    }
    return ok;
}

bool zfd_exchange_sql(zfd_session *session, uint8_t operation, const char *sql, size_t length,
                      ov_value *result, zarno_vorndb_error *error) {
    *result = ov_value_null();
    // The 32-bit bound is tested before 8 is added, and the session limit covers the header too: a
    // limit of 1024 leaves 1016 bytes for the SQL.
    if (session == nullptr || length > 0xFFFFFFFFu || length + 8 > session->max_message_bytes) {
        zfd_error_set(error, ZARNO_VORNDB_INVALID_ARGUMENT, 0, "ZFD5001",
                      "invalid or oversized Remote VornDB SQL request");
        return false;
    }
    const size_t request_length = 8 + length;
    auto *request = static_cast<unsigned char *>(std::malloc(request_length));
    if (request == nullptr) {
        zfd_error_set(error, ZARNO_VORNDB_OUT_OF_MEMORY, 0, "ZFD5009",
                      "out of memory creating Remote VornDB request");
        return false;
    }
    // The request header is the operation, three zero bytes and the SQL length in big-endian
    // order.
    request[0] = operation;
    request[1] = request[2] = request[3] = 0;
    zfd_write_u32(request + 4, static_cast<uint32_t>(length));
    if (length != 0) {
        std::memcpy(request + 8, sql, length);
    }
    unsigned char *response = nullptr;
    size_t response_length = 0;
    const bool exchanged = zfd_session_send(session, request, request_length) &&
                           zfd_session_receive(session, &response, &response_length);
    zfd_secure_zero(request, request_length);
    std::free(request);
    // Any failure in sending or receiving ends here, a record that does not authenticate included.
    // A failed receive leaves response null, so there is nothing to free.
    if (!exchanged) {
        zfd_error_set(error, ZARNO_VORNDB_IO_ERROR, 0, "ZFD5004", "Remote VornDB connection was lost");
        return false;
    }
    const bool ok = zfd_decode_response(response, response_length, operation, result, error);
    zfd_secure_zero(response, response_length);
    std::free(response);
    return ok;
}
