// CRC-32 by slicing: eight tables let the loop consume eight bytes per step,
// which matters because the bytecode loader checksums whole images (up to
// hundreds of megabytes) before it reads them.
#include "runtime/crc32.h"

#include <array>

namespace {

using crc_tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr crc_tables make_tables() {
    crc_tables tables{};
    for (uint32_t byte = 0; byte < 256; ++byte) {
        uint32_t crc = byte;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1u) != 0 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
        }
        tables[0][byte] = crc;
    }
    for (size_t slice = 1; slice < 8; ++slice) {
        for (uint32_t byte = 0; byte < 256; ++byte) {
            uint32_t previous = tables[slice - 1][byte];
            tables[slice][byte] = (previous >> 8) ^ tables[0][previous & 0xFFu];
        }
    }
    return tables;
}

constexpr crc_tables kTables = make_tables();

}  // namespace

uint32_t ov_crc32_update(uint32_t crc, const void *data, size_t length) {
    if (data == nullptr || length == 0) {
        return crc;
    }
    const auto *bytes = static_cast<const uint8_t *>(data);
    uint32_t state = ~crc;
    while (length >= 8) {
        // Bytes are combined explicitly, so the result does not depend on the
        // host's byte order or on alignment.
        uint32_t low = state ^ (uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 |
                                uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24);
        state = kTables[7][low & 0xFFu] ^ kTables[6][(low >> 8) & 0xFFu] ^
                kTables[5][(low >> 16) & 0xFFu] ^ kTables[4][low >> 24] ^ kTables[3][bytes[4]] ^
                kTables[2][bytes[5]] ^ kTables[1][bytes[6]] ^ kTables[0][bytes[7]];
        bytes += 8;
        length -= 8;
    }
    while (length-- > 0) {
        state = (state >> 8) ^ kTables[0][(state ^ *bytes++) & 0xFFu];
    }
    return ~state;
}

uint32_t ov_crc32(const void *data, size_t length) {
    return ov_crc32_update(0, data, length);
}
