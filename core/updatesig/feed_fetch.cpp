// The update feed's HTTP client: one GET through libcurl, driven by its multi interface so
// that the caller's context is checked every few tens of milliseconds while the request
// waits, and the request is abandoned as soon as the context ends.
#include <algorithm>

#include "core/base/build_settings.hpp"
#include "core/base/curl_request.hpp"
#include "core/base/format.hpp"
#include "core/updatesig/updatesig.hpp"

namespace core::updatesig {
namespace {

using p2p::Error;
using p2p::ErrorKind;

// The feed is reached over HTTPS; plain HTTP only to this machine (a local test feed).
p2p::Result<bool> checkAddress(const std::string& url) {
  switch (curl::schemeOf(url)) {
    case curl::Scheme::kHttps:
      return false;
    case curl::Scheme::kLoopbackHttp:
      return true;
    case curl::Scheme::kNotURL:
      return p2p::fail(ErrorKind::kInvalidArgument,
                       formatf("update feed address %q is not a URL", url));
    case curl::Scheme::kRefused:
      break;
  }
  return p2p::fail(ErrorKind::kInvalidArgument,
                   formatf("update feed address %q must use https", url));
}

struct Sink {
  CURL* easy = nullptr;
  std::string body;
  // Set when this side ended the transfer on purpose: a full body or an unwanted status.
  bool stopped = false;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(sink->easy, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    // The body of a failed check is of no use; stop downloading it.
    sink->stopped = true;
    return 0;
  }
  const size_t keep = std::min(n, kMaxBody - sink->body.size());
  sink->body.append(data, keep);
  if (keep < n) {
    // Returning less than offered ends the transfer: the rest is never downloaded.
    sink->stopped = true;
    return keep;
  }
  return n;
}

Error transportError(const std::string& url, CURLcode code, const char* detail) {
  const std::string text = detail[0] != '\0' ? detail : curl_easy_strerror(code);
  return Error(curl::kindOf(code), formatf("Get %q: %s", url, text));
}

}  // namespace

p2p::Result<Manifest> fetch(const core::Context& ctx, std::string_view address,
                            std::span<const VerifyKey> keys) {
  const std::string url = std::string(address) + std::string(kFeedPath);
  curl::globalInit();
  const std::string prefix = formatf("Get %q", url);
  auto plainHttp = checkAddress(url);
  if (!plainHttp) return p2p::fail(plainHttp.error());
  if (ctx.done()) return p2p::fail(curl::contextError(prefix, ctx));

  curl::Easy easy(curl_easy_init());
  if (!easy) return p2p::fail(ErrorKind::kResourceLimit, "out of memory");
  CURL* h = easy.get();

  Sink sink;
  sink.easy = h;
  char errbuf[CURL_ERROR_SIZE] = {};
  const std::string userAgent = "pylon/" + std::string(build::kAppVersion);

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(kFetchTimeout).count()));
  curl_easy_setopt(h, CURLOPT_USERAGENT, userAgent.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  // The signature covers the decoded body, so compressed transfer is fine to accept.
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, *plainHttp ? "http,https" : "https");
  // A redirect never downgrades to plain HTTP, not even from a local feed.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // A proxy from the environment must not see traffic meant for this machine.
  if (*plainHttp) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");

  auto done = curl::perform(ctx, h, prefix);
  if (!done) return p2p::fail(done.error());
  const CURLcode result = *done;
  if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && sink.stopped)) {
    if (ctx.done()) return p2p::fail(curl::contextError(prefix, ctx));
    return p2p::fail(transportError(url, result, errbuf));
  }

  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    return p2p::fail(ErrorKind::kUnavailable, formatf("update check status %d", status));
  }

  std::string signature;
  curl_header* sigHeader = nullptr;
  const std::string headerName(kSignatureHeader);
  if (curl_easy_header(h, headerName.c_str(), 0, CURLH_HEADER, -1, &sigHeader) == CURLHE_OK &&
      sigHeader != nullptr && sigHeader->value != nullptr) {
    signature = sigHeader->value;
  }
  return Verify(p2p::asBytes(sink.body), signature, keys);
}

p2p::Result<Manifest> FetchLatest(const core::Context& ctx, const std::filesystem::path& stateDir) {
  const std::vector<VerifyKey> keys = Keys();
  auto manifest = fetch(ctx, build::kUpdateFeedBase, keys);
  if (!manifest) return manifest;
  if (auto st = CheckFresh(*manifest, stateDir, std::chrono::system_clock::now()); !st) {
    return p2p::fail(st.error());
  }
  return manifest;
}

}  // namespace core::updatesig
