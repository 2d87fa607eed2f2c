// The compiled form resource format, shared by the reader and the writer. Little-endian
// throughout; a string is a u32 byte length and that many bytes of UTF-8 without NUL.
//
// Header, 96 bytes:
//   offset size field
//        0    8 magic "ORVELFR\0"
//        8    2 format major (1)          10    2 format minor (0 to 7; written 7)
//       12    2 GUI ABI major (1)         14    2 GUI ABI minor (0 to 10; written 7, 9 with a
//                                                  DatePicker, 10 with a Slider)
//       16    4 byte-order mark 0x01020304
//       20    4 constant 1                24    4 header size (96)
//       28    4 constant 1
//       32    8 image size                40    8 payload offset (96)
//       48    8 payload size (image size - 96)
//       56    4 CRC-32 of the payload     60    4 control count
//       64   32 SHA-256 of the whole image with these 32 bytes zero
//
// Payload: string form name, string slots module, u32 control count, then the control records
// in table order and nothing after them.
//   control:  u32 index, u32 parent (0xFFFFFFFF for the root), u32 type, u32 child count,
//             u32 line, u32 column, string id, u32 property count, properties,
//             u32 event count, events
//   property: string name, u32 type, u32 line, u32 column, value (STRING a string, INTEGER an
//             i64, NUMBER a finite IEEE 754 double, BOOLEAN a u32 of 0 or 1)
//   event:    string name, u32 event type, string module, string slot, u32 optional, u32 bound,
//             u32 routine kind, u32 parameter count, u32 line, u32 column
#pragma once

#include <cstdint>

#include "runtime/sha256.h"

inline constexpr char OV_FORM_RESOURCE_MAGIC[8] = {'O', 'R', 'V', 'E', 'L', 'F', 'R', '\0'};
inline constexpr uint64_t OV_FORM_RESOURCE_HEADER_SIZE = 96;
inline constexpr uint16_t OV_FORM_RESOURCE_FORMAT_MAJOR = 1;
inline constexpr uint16_t OV_FORM_RESOURCE_FORMAT_MINOR = 7;
inline constexpr uint16_t OV_FORM_RESOURCE_GUI_ABI_MAJOR = 1;
inline constexpr uint16_t OV_FORM_RESOURCE_GUI_ABI_MINOR = 10;
inline constexpr uint16_t OV_FORM_RESOURCE_DATE_PICKER_ABI_MINOR = 8;
inline constexpr uint16_t OV_FORM_RESOURCE_SLIDER_ABI_MINOR = 10;
inline constexpr uint32_t OV_FORM_RESOURCE_BYTE_ORDER_MARK = 0x01020304u;
inline constexpr uint32_t OV_FORM_RESOURCE_NO_PARENT = 0xFFFFFFFFu;

// Field offsets of the header.
enum : uint64_t {
    OV_FORM_RESOURCE_AT_FORMAT = 8,
    OV_FORM_RESOURCE_AT_GUI_ABI = 12,
    OV_FORM_RESOURCE_AT_GUI_ABI_MINOR = 14,
    OV_FORM_RESOURCE_AT_BYTE_ORDER = 16,
    OV_FORM_RESOURCE_AT_CONSTANT_A = 20,
    OV_FORM_RESOURCE_AT_HEADER_SIZE = 24,
    OV_FORM_RESOURCE_AT_CONSTANT_B = 28,
    OV_FORM_RESOURCE_AT_IMAGE_SIZE = 32,
    OV_FORM_RESOURCE_AT_PAYLOAD_OFFSET = 40,
    OV_FORM_RESOURCE_AT_PAYLOAD_SIZE = 48,
    OV_FORM_RESOURCE_AT_CRC = 56,
    OV_FORM_RESOURCE_AT_CONTROL_COUNT = 60,
    OV_FORM_RESOURCE_AT_IDENTITY = 64,
};

// An open handle; immutable after opening.
struct ov_form_resource {
    char *origin;
    uint8_t *image;  // the handle's own copy, kept for re-verification
    uint64_t size;
    uint16_t format_major;
    uint16_t format_minor;
    uint16_t gui_abi_major;
    uint16_t gui_abi_minor;
    uint8_t id[OV_SHA256_DIGEST_SIZE];
    struct ov_form *form;  // slots_bound set; origin the handle's
};
