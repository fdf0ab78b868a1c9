// Release archives for the update tests: a small ustar writer with gzip, and signing.
#pragma once

#include <zlib.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/updatesig/archive_sig.hpp"
#include "tests/support/test_keys.hpp"

namespace app::testarchive {

// The writer copies these fields into the header without judging them, so a test can build entries
// that an ordinary archiver would not produce.
struct Entry {
  std::string name;
  std::string body;
  char type = '0';  // '0' file, '5' folder, '1' hard link, '2' symbolic link, ...
  unsigned mode = 0644;
  std::string link;
};

inline Entry file(std::string name, std::string body = {}, unsigned mode = 0644) {
  return Entry{std::move(name), std::move(body), '0', mode, {}};
}
inline Entry folder(std::string name) { return Entry{std::move(name), {}, '5', 0755, {}}; }
// Any other kind of entry: a link (with its target), a device, a FIFO, an extension header.
inline Entry other(std::string name, char type, std::string link = {}, std::string body = {}) {
  return Entry{std::move(name), std::move(body), type, 0644, std::move(link)};
}

// A tar header field that is an octal number, NUL-terminated.
inline void octal(char* at, size_t width, unsigned long long v) {
  // Width counts the final NUL: mode 0644 in a field of 8 becomes "0000644" and a NUL. The value
  // must fit in width - 1 digits, and width may not exceed the buffer.
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*llo", static_cast<int>(width - 1), v);
  std::memcpy(at, buf, width);
}

inline void writeTarGz(const std::string& path, const std::vector<Entry>& entries) {
  std::string tar;
  for (const auto& e : entries) {
    // Starting from zeros leaves unused fields empty and ends short names with a NUL. Names and
    // link targets beyond 100 bytes are cut.
    std::array<char, 512> h{};
    std::memcpy(h.data(), e.name.data(), std::min<size_t>(e.name.size(), 100));
    octal(h.data() + 100, 8, e.mode);
    octal(h.data() + 108, 8, 0);
    octal(h.data() + 116, 8, 0);
    octal(h.data() + 124, 12, e.body.size());
    octal(h.data() + 136, 12, 0);
    h[156] = e.type;
    std::memcpy(h.data() + 157, e.link.data(), std::min<size_t>(e.link.size(), 100));
    // The literal is split because "\000" would be read as a single octal escape, losing the two
    // version digits.
    std::memcpy(h.data() + 257,
                "ustar\0"
                "00",
                8);
    // The checksum is taken with its own field filled with spaces, so this must follow every other
    // header field.
    std::memset(h.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (char c : h) sum += static_cast<unsigned char>(c);
    std::snprintf(h.data() + 148, 8, "%06o", sum);
    tar.append(h.data(), h.size());
    tar += e.body;
    // Bodies are padded to whole blocks: 3000 bytes need 72 more. The outer remainder keeps an
    // empty or exact body from gaining a block.
    tar.append((512 - e.body.size() % 512) % 512, '\0');
  }
  // Two zero blocks end a tar archive.
  tar.append(1024, '\0');
  gzFile f = gzopen(path.c_str(), "wb");
  gzwrite(f, tar.data(), static_cast<unsigned>(tar.size()));
  gzclose(f);
}

// What a release holds, at `version`.
inline std::vector<Entry> releaseTree(const std::string& version) {
  // Tests pick the program by its position, index 2, so keep the order.
  return {folder("./"), folder("./bin/"), file("./bin/ov-pylon", "#!/bin/sh\nexit 0\n", 0755),
          file("./share/ov-pylon/tree-version", version + "\n")};
}

inline p2p::PrivateKey signingKey() { return testsupport::keyFromSeedByte(7); }

inline core::updatesig::VerifyKey publicOf(const p2p::PrivateKey& k) {
  core::updatesig::VerifyKey v{};
  std::copy(k.publicKey().data().begin(), k.publicKey().data().end(), v.begin());
  return v;
}

// The signature covers the archive as it is now; rewriting the archive afterwards needs a new
// call.
inline void sign(const std::string& archive, const p2p::PrivateKey& key = signingKey()) {
  std::ofstream(archive + ".sig") << core::updatesig::SignArchive(key, archive).value() << "\n";
}

}  // namespace app::testarchive
