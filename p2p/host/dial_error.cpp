/*
 * Renders a dial's causes into one message, one line per address, and attaches the structured
 * detail to the error as a shared payload.
 */
#include "p2p/host/dial_error.hpp"

#include <memory>

namespace p2p {

Error makeDialError(DialErrorDetail detail) {
  std::string text = "failed to dial: all dials failed";
  if (!detail.cause.empty()) text = "failed to dial: " + detail.cause;
  for (const auto& e : detail.addrErrors) {
    text += "\n  * [" + e.addr.toString() + "] " + (e.cause.empty() ? "-" : e.cause);
  }
  if (detail.skipped > 0) {
    text += "\n  ... skipping " + std::to_string(detail.skipped) + " errors ...";
  }
  // The detail is moved away here, so the text has to be complete before.
  return Error(ErrorKind::kUnavailable, std::move(text))
      .withPayload(std::make_shared<const DialErrorDetail>(std::move(detail)));
}

const DialErrorDetail* dialErrorDetail(const Error& error) {
  return error.payload<DialErrorDetail>();
}

}  // namespace p2p
