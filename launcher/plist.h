// A bounded reader of XML property lists, for the three string keys the launcher needs from
// Contents/Info.plist. The document becomes a JsonValue: dict -> object, array -> array, string,
// date and data -> string, integer and real -> number, true and false -> boolean.
//
// Accepted: an optional XML declaration, comments, a DOCTYPE without an internal subset, the
// plist element holding exactly one value, the five named entity references and numeric
// character references. Refused: any other markup (CDATA, processing instructions inside the
// document, an internal DTD subset, unknown elements or entities), invalid UTF-8, a key named
// twice in one dict and nesting deeper than kJsonMaxDepth. Binary and other formats are simply
// not a property list to this reader.
#pragma once

#include <string_view>

#include "json.h"

namespace quorvelan {

[[nodiscard]] bool PlistParse(std::string_view text, JsonValue &out);

}  // namespace quorvelan
