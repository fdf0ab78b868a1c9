// The update feed's HTTP client: one GET through libcurl, driven by its multi interface so
// that the caller's context is checked every few tens of milliseconds while the request
// waits, and the request is abandoned as soon as the context ends.
#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "core/base/build_settings.hpp"
#include "core/base/format.hpp"
#include "core/updatesig/updatesig.hpp"

namespace core::updatesig {
namespace {

using p2p::Error;
using p2p::ErrorKind;

// How long one wait for network activity may last before the context is looked at again.
constexpr int kPollMillis = 50;

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct UrlDeleter {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
struct CurlStrDeleter {
  void operator()(char* s) const { curl_free(s); }
};
using CurlStr = std::unique_ptr<char, CurlStrDeleter>;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool isLoopbackHost(std::string host) {
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  // libcurl answers "localhost" itself with loopback addresses, without asking DNS.
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  in6_addr v6{};
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// The feed is reached over HTTPS. Plain HTTP is allowed only to this machine, where a test
// or a developer runs a local feed; there is no network path to eavesdrop on.
p2p::Result<bool> checkAddress(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return p2p::fail(ErrorKind::kResourceLimit, "out of memory");
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return p2p::fail(ErrorKind::kInvalidArgument,
                     formatf("update feed address %q is not a URL", url));
  }
  char* rawScheme = nullptr;
  char* rawHost = nullptr;
  curl_url_get(u.get(), CURLUPART_SCHEME, &rawScheme, 0);
  curl_url_get(u.get(), CURLUPART_HOST, &rawHost, 0);
  CurlStr scheme(rawScheme), host(rawHost);
  const std::string_view s = scheme ? scheme.get() : "";
  if (s == "https") return false;
  if (s == "http" && host && isLoopbackHost(host.get())) return true;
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

ErrorKind kindOf(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::kTimeout;
    case CURLE_OUT_OF_MEMORY:
      return ErrorKind::kResourceLimit;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return ErrorKind::kInvalidArgument;
    default:
      return ErrorKind::kUnavailable;
  }
}

Error transportError(const std::string& url, CURLcode code, const char* detail) {
  const std::string text = detail[0] != '\0' ? detail : curl_easy_strerror(code);
  return Error(kindOf(code), formatf("Get %q: %s", url, text));
}

Error contextError(const std::string& url, const core::Context& ctx) {
  const Error cause = ctx.err();
  return Error::wrap(cause.kind(), formatf("Get %q: %s", url, cause.message()), cause);
}

}  // namespace

p2p::Result<Manifest> fetch(const core::Context& ctx, std::string_view address,
                            std::span<const VerifyKey> keys) {
  const std::string url = std::string(address) + std::string(kFeedPath);
  globalInit();
  auto plainHttp = checkAddress(url);
  if (!plainHttp) return p2p::fail(plainHttp.error());
  if (ctx.done()) return p2p::fail(contextError(url, ctx));

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return p2p::fail(ErrorKind::kResourceLimit, "out of memory");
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

  if (curl_multi_add_handle(multi.get(), h) != CURLM_OK) {
    return p2p::fail(ErrorKind::kInternal, "starting the update check failed");
  }
  // Detach before the handles are freed, whichever way this function ends.
  struct Detach {
    CURLM* m;
    CURL* e;
    ~Detach() { curl_multi_remove_handle(m, e); }
  } detach{multi.get(), h};

  for (;;) {
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(multi.get(), &running); mc != CURLM_OK) {
      return p2p::fail(ErrorKind::kInternal, formatf("Get %q: %s", url, curl_multi_strerror(mc)));
    }
    if (running == 0) break;
    if (ctx.done()) return p2p::fail(contextError(url, ctx));
    if (CURLMcode mc = curl_multi_poll(multi.get(), nullptr, 0, kPollMillis, nullptr);
        mc != CURLM_OK) {
      return p2p::fail(ErrorKind::kInternal, formatf("Get %q: %s", url, curl_multi_strerror(mc)));
    }
  }

  CURLcode result = CURLE_OK;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) result = msg->data.result;
  }
  if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && sink.stopped)) {
    if (ctx.done()) return p2p::fail(contextError(url, ctx));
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
