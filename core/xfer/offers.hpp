// The bookkeeping of file offers: the records of "offers.json", the 24-hour lifetime of an
// offer, the size an offer announces, and the names of partial files on the fetching side.
//
// Everything here is pure or touches only the file system; thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/base/error.hpp"

namespace core {

// An offer lives this long after it was made or last fetched.
inline constexpr std::chrono::hours kOfferLifetime{24};

// The longest offer id either side accepts on the wire.
inline constexpr size_t kMaxOfferIdLen = 65536;

// One element of "offers.json", keys "id", "path", "name", "size", "isDir", "at" in this
// order; `At` is in Unix seconds.
struct persistedOffer {
  std::string ID;
  std::string Path;
  std::string Name;
  int64_t Size = 0;
  bool IsDir = false;
  int64_t At = 0;
};

// The file's text: a JSON array indented with two spaces.
std::string encodeOffers(const std::vector<persistedOffer>& offers);

struct DecodedOffers {
  std::vector<persistedOffer> offers;
  // Elements left out because they are not offers this program makes (wrong types, an
  // id that is not 32 lower-case hex characters, an empty path).
  size_t skipped = 0;
};
// Parses the file's text; a text that is not a JSON array is an error.
p2p::Result<DecodedOffers> decodeOffers(std::string_view text);

// True for the ids OfferFile makes: 32 lower-case hexadecimal characters.
bool validOfferId(std::string_view id);

// True when an offer made or last fetched at `at` has outlived kOfferLifetime at `now`.
bool offerExpired(std::chrono::system_clock::time_point at,
                  std::chrono::system_clock::time_point now);

int64_t unixSeconds(std::chrono::system_clock::time_point t);
std::chrono::system_clock::time_point fromUnixSeconds(int64_t seconds);

// The size a folder offer announces: the sum of the sizes of the regular files below
// `dir`. Links are not followed and count nothing, like everything that is neither a
// regular file nor a folder, because the archive leaves them out. Parts of the tree that
// cannot be read count nothing either; the archive step reports them.
int64_t folderSize(const std::string& dir);

// The final element of a path ("b" for "/a/b/"); "/" for the root and empty for "".
std::string finalElement(std::string_view path);

// The partial file of a fetch: target + "." + the first 16 characters of the id + ".part".
std::string partialPath(const std::string& target, std::string_view offerId);

// True when `entry` (a file name in the target's folder) is a partial file of the target
// name: targetName + "." + anything without a '/' + ".part".
bool isPartialOf(std::string_view entry, std::string_view targetName);

}  // namespace core
