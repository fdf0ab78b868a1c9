// The JSON text of a clipboard item as it travels in one clipboard frame, written and read
// without a general JSON library: frames reach 64 MiB, almost all of it one base64 string,
// and a document tree would copy that string several times over and take seconds.
//
// Item keys, in this order: "kind", "text", "data", "files", "from", "cid", "unix"; entry
// keys: "name", "isDir", "data", "id", "size". "kind", "name" and "isDir" are always
// written; the others are left out when empty or zero. Byte values are standard base64 with
// padding (RFC 4648). `fromPeer` is never written.
//
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/clip/clipboard_item.hpp"
#include "p2p/base/error.hpp"

namespace core {

// More entries than this in one item are refused: every entry costs far more memory than
// the few bytes of "{}," that announce it.
inline constexpr size_t kClipMaxEntries = 100000;

// The item's JSON text. Text fields that are not valid UTF-8 have each bad byte replaced
// by U+FFFD, since a JSON text is UTF-8.
std::string encodeClipItem(const ClipboardItem& item);

// Reads an item. Unknown keys are skipped (any JSON value), a null value leaves its field
// empty, and a key given twice keeps the later value. Anything else that is not an item
// fails with kProtocol: a text that is not one JSON object, a value of the wrong type, a
// number that is not an integer within int64, bad base64 (line breaks inside it are
// ignored), nesting deeper than 10000 levels, more than kClipMaxEntries entries. Bad
// UTF-8 and lone surrogates in strings become U+FFFD. The item never holds more bytes
// than `json` has.
p2p::Result<ClipboardItem> decodeClipItem(std::string_view json);

// True when the two items carry the same values on the wire (`fromPeer` is not compared).
bool sameClipItem(const ClipboardItem& a, const ClipboardItem& b);

}  // namespace core
