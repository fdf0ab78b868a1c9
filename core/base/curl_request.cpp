/*
 * Classifies addresses by whether they may be contacted, and drives one libcurl transfer while
 * watching a context. The transfer runs on a private multi handle, so the calling thread regains
 * control between steps and can stop when the context ends. A context's end comes back as a failed
 * result, whereas libcurl's own transfer code is returned as a value that callers can turn into an
 * error kind.
 */
#include "core/base/curl_request.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <mutex>

#include "core/base/format.hpp"

namespace core::curl {

namespace {

// How long one wait for network activity may last before the context is looked at again.
constexpr int kPollMillis = 50;

struct UrlDeleter {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
struct StrDeleter {
  void operator()(char* s) const { curl_free(s); }
};
using Str = std::unique_ptr<char, StrDeleter>;

bool isLoopbackHost(std::string host) {
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  // libcurl answers "localhost" itself with loopback addresses, without asking DNS.
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  // A URL's IPv6 host keeps its brackets, which inet_pton rejects: "[::1]" becomes "::1".
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  in6_addr v6{};
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

}  // namespace

void globalInit() {
  // Concurrent first callers wait here until initialisation has finished.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Scheme schemeOf(std::string_view url) {
  globalInit();
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  const std::string text(url);
  // With no flags set, libcurl does not guess a scheme, so "example.com/x" ends up as kNotURL.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    return Scheme::kNotURL;
  }
  char* rawScheme = nullptr;
  char* rawHost = nullptr;
  curl_url_get(u.get(), CURLUPART_SCHEME, &rawScheme, 0);
  curl_url_get(u.get(), CURLUPART_HOST, &rawHost, 0);
  Str scheme(rawScheme), host(rawHost);
  const std::string_view s = scheme ? scheme.get() : "";
  if (s == "https") return Scheme::kHttps;
  if (s == "http" && host && isLoopbackHost(host.get())) return Scheme::kLoopbackHttp;
  return Scheme::kRefused;
}

// Call only once ctx.done() is true, since err() requires it; the cause's kind is kept, so callers
// can still tell a timeout from a cancellation.
p2p::Error contextError(const std::string& prefix, const Context& ctx) {
  const p2p::Error cause = ctx.err();
  return p2p::Error::wrap(cause.kind(), formatf("%s: %s", prefix, cause.message()), cause);
}

p2p::ErrorKind kindOf(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return p2p::ErrorKind::kTimeout;
    case CURLE_OUT_OF_MEMORY:
      return p2p::ErrorKind::kResourceLimit;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return p2p::ErrorKind::kInvalidArgument;
    default:
      return p2p::ErrorKind::kUnavailable;
  }
}

p2p::Result<CURLcode> perform(const Context& ctx, CURL* easy, const std::string& prefix) {
  Multi multi(curl_multi_init());
  if (!multi) return p2p::fail(p2p::ErrorKind::kResourceLimit, "out of memory");
  if (curl_multi_add_handle(multi.get(), easy) != CURLM_OK) {
    return p2p::fail(p2p::ErrorKind::kInternal, prefix + ": could not start the request");
  }
  // Detach before the handles are freed, whichever way this function ends.
  struct Detach {
    // Being declared after `multi`, this is destroyed first; `easy` stays owned by the caller.
    CURLM* m;
    CURL* e;
    ~Detach() { curl_multi_remove_handle(m, e); }
  } detach{multi.get(), easy};

  for (;;) {
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(multi.get(), &running); mc != CURLM_OK) {
      return p2p::fail(p2p::ErrorKind::kInternal, prefix + ": " + curl_multi_strerror(mc));
    }
    // Tested before the context, so a transfer that finishes just as the context ends still
    // delivers its result.
    if (running == 0) break;
    if (ctx.done()) return p2p::fail(contextError(prefix, ctx));
    // Returns early on socket activity; the time limit bounds how long a cancellation goes
    // unnoticed on an idle connection.
    if (CURLMcode mc = curl_multi_poll(multi.get(), nullptr, 0, kPollMillis, nullptr);
        mc != CURLM_OK) {
      return p2p::fail(p2p::ErrorKind::kInternal, prefix + ": " + curl_multi_strerror(mc));
    }
  }
  CURLcode result = CURLE_OK;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) result = msg->data.result;
  }
  return result;
}

}  // namespace core::curl
