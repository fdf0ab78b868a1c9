#include "core/updatesig/updatesig.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>

#include "core/base/build_settings.hpp"
#include "core/base/format.hpp"
#include "core/wire/client.hpp"
#include "p2p/base/encoding.hpp"
#include "p2p/base/keys.hpp"
#include "p2p/base/multihash.hpp"

namespace core::updatesig {
namespace {

using p2p::Error;
using p2p::ErrorKind;

constexpr std::string_view kWhiteSpace = " \t\n\r\v\f";
constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kNanosPerSecond = 1000000000;
// The anti-replay file holds one short line; anything longer is not ours.
constexpr size_t kMaxIssuedAtFile = 4096;

std::string_view trim(std::string_view s) {
  const size_t first = s.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  const size_t last = s.find_last_not_of(kWhiteSpace);
  return s.substr(first, last - first + 1);
}

// nlohmann's messages start with "[json.exception.<name>.<id>] "; the rest is the sentence.
std::string jsonErrorText(const nlohmann::json::exception& e) {
  std::string_view text = e.what();
  if (text.starts_with("[json.exception.")) {
    if (auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

// --- Calendar arithmetic (proleptic Gregorian, days since 1970-01-01) ---------------------

int64_t daysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct CivilDate {
  int64_t year;
  int month;
  int day;
};

CivilDate civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

int daysInMonth(int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Reads exactly `n` ASCII digits at `pos`.
bool readDigits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

std::string formatTimestamp(Timestamp t, bool withFraction) {
  int64_t days = t.seconds / kSecondsPerDay;
  if (t.seconds % kSecondsPerDay < 0) --days;  // round towards the past before 1970
  const int64_t secOfDay = t.seconds - days * kSecondsPerDay;
  const CivilDate date = civilFromDays(days);
  // Years outside 0..9999 only come from offsets at the very edge of the range; they are
  // printed with a sign or a fifth digit rather than being wrapped.
  std::string out = date.year < 0 ? formatf("-%04d", -date.year) : formatf("%04d", date.year);
  out += formatf("-%02d-%02dT%02d:%02d:%02d", date.month, date.day, secOfDay / 3600,
                 secOfDay / 60 % 60, secOfDay % 60);
  if (withFraction && t.nanos > 0) {
    std::string frac = formatf("%09d", t.nanos);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.';
    out += frac;
  }
  out += 'Z';
  return out;
}

// --- Manifest decoding --------------------------------------------------------------------

p2p::Status decodeFile(const nlohmann::json& v, File& out) {
  if (auto st = getField(v, "file", out.file); !st) return st;
  if (auto st = getField(v, "platform", out.platform); !st) return st;
  if (auto st = getField(v, "arch", out.arch); !st) return st;
  if (auto st = getField(v, "kind", out.kind); !st) return st;
  if (auto st = getField(v, "size", out.size); !st) return st;
  if (auto st = getField(v, "sha256", out.sha256); !st) return st;
  return getField(v, "url", out.url);
}

p2p::Result<Manifest> decodeManifest(p2p::BytesView body) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(body.begin(), body.end());
  } catch (const nlohmann::json::exception& e) {
    return p2p::fail(ErrorKind::kProtocol, jsonErrorText(e));
  }
  Manifest m;
  if (auto st = getField(doc, "version", m.version); !st) return p2p::fail(st.error());
  if (auto st = getField(doc, "notes", m.notes); !st) return p2p::fail(st.error());
  if (auto st = getField(doc, "issued_at", m.issuedAt); !st) return p2p::fail(st.error());
  auto files = core::detail::fieldOf(doc, "files");
  if (!files) return p2p::fail(files.error());
  if (*files != nullptr) {
    const nlohmann::json& list = **files;
    if (!list.is_array()) return p2p::fail(core::detail::fieldTypeError("files", list, "a list"));
    m.files.reserve(list.size());
    for (const auto& item : list) {
      File f;
      if (auto st = decodeFile(item, f); !st) return p2p::fail(st.error());
      m.files.push_back(std::move(f));
    }
  }
  return m;
}

// --- Anti-replay file ---------------------------------------------------------------------

std::optional<Timestamp> readRecorded(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text(kMaxIssuedAtFile, '\0');
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  text.resize(got);
  auto t = parseRFC3339(trim(text));
  if (!t) return std::nullopt;
  return *t;
}

// Replaces the file by a temporary sibling and a rename, so a crash or a concurrent check
// never leaves half a line behind. Failures are not reported: the answer being checked is
// trustworthy either way, and the next accepted answer writes the mark again.
void record(const std::filesystem::path& dir, Timestamp issued) {
  std::array<uint8_t, 8> random{};
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) return;
  const std::filesystem::path target = dir / kIssuedAtFile;
  const std::filesystem::path tmp =
      dir / (std::string(kIssuedAtFile) + ".tmp-" + p2p::hexEncode(random));
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string line = formatRFC3339Nano(issued) + "\n";
  bool ok = true;
  size_t done = 0;
  while (ok && done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      ok = false;
    else
      done += static_cast<size_t>(n);
  }
  if (ok && ::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(tmp.c_str(), target.c_str()) == 0) return;
  ::unlink(tmp.c_str());
}

}  // namespace

// --- Errors -------------------------------------------------------------------------------

Error updateRefusedSentinel() {
  static const auto mark = std::make_shared<const UpdateRefused>();
  return Error(ErrorKind::kPermissionDenied, "update refused").withPayload(mark);
}

Error refusal(std::string_view specific) {
  return Error::wrap(ErrorKind::kPermissionDenied, "update refused: " + std::string(specific),
                     updateRefusedSentinel());
}

// --- Keys ---------------------------------------------------------------------------------

std::vector<VerifyKey> keysFrom(std::span<const std::string_view> texts) {
  std::vector<VerifyKey> keys;
  for (std::string_view text : texts) {
    auto raw = p2p::base64Decode(trim(text));
    if (!raw || raw->size() != VerifyKey{}.size()) continue;
    VerifyKey k{};
    std::copy(raw->begin(), raw->end(), k.begin());
    keys.push_back(k);
  }
  return keys;
}

std::vector<VerifyKey> Keys() { return keysFrom(build::kUpdateKeys); }

std::string KeyID(const VerifyKey& key) {
  std::string id = p2p::base64Encode(p2p::sha256(key), p2p::Base64Alphabet::kUrl, /*pad=*/false);
  id.resize(16);
  return id;
}

// --- Verification -------------------------------------------------------------------------

p2p::Status verifySignature(p2p::BytesView message, std::string_view headerValue,
                            std::span<const VerifyKey> keys) {
  const std::string_view header = trim(headerValue);
  if (header.empty()) return p2p::fail(refusal("update information is not signed"));

  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t semi = header.find(';', start);
    parts.push_back(header.substr(start, semi == std::string_view::npos ? semi : semi - start));
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  if (trim(parts[0]) != "ed25519") return p2p::fail(refusal("unknown update signature scheme"));

  // A name given twice keeps its last value.
  std::map<std::string_view, std::string_view> params;
  for (size_t i = 1; i < parts.size(); ++i) {
    const std::string_view part = trim(parts[i]);
    const size_t eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    params[part.substr(0, eq)] = part.substr(eq + 1);
  }
  std::string_view sigText = params["sig"];
  const std::string_view kid = params["kid"];

  // Signers differ on whether they pad; both forms are accepted.
  while (!sigText.empty() && sigText.back() == '=') sigText.remove_suffix(1);
  auto sig = p2p::base64Decode(sigText, p2p::Base64Alphabet::kUrl, /*pad=*/false);
  if (!sig || sig->size() != p2p::kEd25519SignatureSize) {
    return p2p::fail(refusal("update signature unreadable"));
  }

  bool verified = false;
  for (const VerifyKey& key : keys) {
    if (!kid.empty() && KeyID(key) != kid) continue;
    const p2p::PublicKey pub(p2p::KeyType::kEd25519, p2p::Bytes(key.begin(), key.end()));
    // A key that is not a curve point verifies nothing; the next key may still match.
    auto ok = pub.verify(message, *sig);
    if (ok && *ok) {
      verified = true;
      break;
    }
  }
  if (!verified) {
    if (keys.empty()) return p2p::fail(refusal("no update-signing key in this build"));
    return p2p::fail(refusal(formatf("update signature does not match (kid %q)", kid)));
  }
  return {};
}

p2p::Result<Manifest> Verify(p2p::BytesView body, std::string_view headerValue,
                             std::span<const VerifyKey> keys) {
  p2p::Bytes message(build::kUpdateSigLabel.begin(), build::kUpdateSigLabel.end());
  message.insert(message.end(), body.begin(), body.end());
  if (auto st = verifySignature(message, headerValue, keys); !st) return p2p::fail(st.error());

  auto manifest = decodeManifest(body);
  if (!manifest) {
    const Error& cause = manifest.error();
    return p2p::fail(Error::wrap(
        ErrorKind::kProtocol, "signed update information unreadable: " + cause.message(), cause));
  }
  return manifest;
}

// --- Freshness ----------------------------------------------------------------------------

p2p::Status CheckFresh(const Manifest& manifest, const std::filesystem::path& stateDir,
                       std::chrono::system_clock::time_point now) {
  const std::string_view text = trim(manifest.issuedAt);
  if (text.empty()) return {};
  auto issued = parseRFC3339(text);
  if (!issued) {
    return p2p::fail(
        refusal(formatf("signed update information has an unreadable issued_at %q", text)));
  }

  // Both values lie within a few hundred billion seconds of the epoch (four-digit years),
  // so this sum cannot overflow.
  const Timestamp limit{issued->seconds + kMaxAge.count() * 3600, issued->nanos};
  if (Timestamp::fromSystem(now) > limit) {
    return p2p::fail(refusal(
        formatf("signed update information is from %s — older than %s, so it may be a replay",
                formatRFC3339(*issued), kMaxAge)));
  }

  if (stateDir.empty()) return {};
  const std::filesystem::path file = stateDir / kIssuedAtFile;
  if (auto recorded = readRecorded(file); recorded && *issued < *recorded) {
    return p2p::fail(refusal(
        formatf("signed update information is from %s, older than the %s already seen — a replay",
                formatRFC3339(*issued), formatRFC3339(*recorded))));
  }
  record(stateDir, *issued);
  return {};
}

// --- Choosing a download ------------------------------------------------------------------

std::optional<File> Manifest::Pick(std::string_view platform, std::string_view arch,
                                   std::string_view kind,
                                   const std::vector<std::string>& suffixes) const {
  const File* universal = nullptr;
  for (const File& f : files) {
    if (f.platform != platform || f.kind != kind) continue;
    if (!suffixes.empty()) {
      std::string lower = f.file;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      });
      const bool matches = std::any_of(suffixes.begin(), suffixes.end(), [&](const auto& s) {
        return std::string_view(lower).ends_with(s);
      });
      if (!matches) continue;
    }
    if (f.arch == arch) return f;
    if (universal == nullptr && f.arch == "universal") universal = &f;
  }
  if (universal != nullptr) return *universal;
  return std::nullopt;
}

// --- Update notices -----------------------------------------------------------------------

p2p::Result<UpdateNotice> parseUpdateNotice(const nlohmann::json& message) {
  UpdateNotice n;
  if (auto st = getField(message, "latest", n.latest); !st) return p2p::fail(st.error());
  if (auto st = getField(message, "current", n.current); !st) return p2p::fail(st.error());
  if (auto st = getField(message, "notes", n.notes); !st) return p2p::fail(st.error());
  if (auto st = getField(message, "url", n.url); !st) return p2p::fail(st.error());
  return n;
}

// --- RFC 3339 -----------------------------------------------------------------------------

Timestamp Timestamp::fromSystem(std::chrono::system_clock::time_point t) {
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t sec = ns / kNanosPerSecond;
  int64_t rem = ns % kNanosPerSecond;
  if (rem < 0) {
    rem += kNanosPerSecond;
    --sec;
  }
  return {sec, static_cast<int32_t>(rem)};
}

p2p::Result<Timestamp> parseRFC3339(std::string_view s) {
  auto bad = [] { return p2p::fail(ErrorKind::kInvalidArgument, "not an RFC 3339 time"); };
  int year, month, day, hour, minute, second;
  if (!readDigits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !readDigits(s, 5, 2, month) ||
      s[7] != '-' || !readDigits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
      !readDigits(s, 11, 2, hour) || s[13] != ':' || !readDigits(s, 14, 2, minute) ||
      s[16] != ':' || !readDigits(s, 17, 2, second)) {
    return bad();
  }
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return bad();
  }
  size_t pos = 19;
  int32_t nanos = 0;
  if (s[pos] == '.') {
    ++pos;
    const size_t start = pos;
    int64_t scale = kNanosPerSecond;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (scale > 1) {
        scale /= 10;
        nanos += static_cast<int32_t>((s[pos] - '0') * scale);
      }
      ++pos;
    }
    if (pos == start) return bad();
  }
  if (pos >= s.size()) return bad();
  int64_t offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!readDigits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !readDigits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  const int64_t local =
      daysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  return Timestamp{local - offset, nanos};
}

std::string formatRFC3339(Timestamp t) { return formatTimestamp(t, false); }
std::string formatRFC3339Nano(Timestamp t) { return formatTimestamp(t, true); }

}  // namespace core::updatesig
