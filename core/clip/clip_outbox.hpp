// The clipboard outbox: a folder in the node's state folder holding the payloads of
// shadows (items too big for one frame, whose files are offered for fetching instead),
// one subfolder per item, removed a day after it was last modified.
//
// Touches only the file system; thread-safe. Two callers pruning at once may both try to
// remove a folder; the loser counts nothing for it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "p2p/base/error.hpp"

namespace core {

inline constexpr std::string_view kClipOutboxDir = "clip-outbox";

// Removes (recursively, without following links) every entry of `outbox` modified more
// than `maxAge` before `now`. Returns how many were removed; a missing folder is none.
int pruneOutbox(const std::string& outbox, std::chrono::system_clock::duration maxAge,
                std::chrono::system_clock::time_point now);

// The name of a shadowed image taken at `t`: "Image 2024-05-01 14.03.22.png" in local time.
std::string shadowImageName(std::chrono::system_clock::time_point t);

// The name an entry's content is written under in the outbox: the final element of
// `name` (trailing slashes dropped). Empty, ".", "..", "/" and names holding a NUL fail
// with kInvalidArgument: they name no file inside the folder.
p2p::Result<std::string> outboxEntryName(std::string_view name);

// The subfolder of an item: its correlation id when that is a plain name (letters,
// digits, '-' and '_', at most 64 characters), otherwise `fallback`.
std::string outboxFolderName(std::string_view corrID, std::string_view fallback);

}  // namespace core
