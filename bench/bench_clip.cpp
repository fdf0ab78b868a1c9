// Clipboard items between two paired nodes over loopback, against the same connection's
// own floor and ceiling:
//   - latency of a small text item from ShareClipboardTo to the receiver's observer
//     (median and p99 of 1,000 sends), against one framed message on a fresh stream of a
//     throwaway protocol (open, write, the handler has read it);
//   - throughput of the largest image that still goes inline (its encoded form just under
//     the 63 MiB inline bound), against the raw stream rate of the same number of bytes.
//
//   build/dev/bench_clip [SENDS]      (default 1000)
//
// The receiver admits 30 items per device a minute, so the sends come from a series of
// sender nodes, each paired and connected afresh and sending 25 items; only the sends are
// timed, never the set-up.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "bench/bench_util.hpp"
#include "core/base/context.hpp"
#include "core/clip/clip_rules.hpp"
#include "core/node/node.hpp"
#include "core/wire/peer_stream.hpp"

using namespace std::chrono;
namespace fs = std::filesystem;
using bench::die;
using bench::loadAverage;
using bench::loopbackOptions;
using bench::must;

namespace {

constexpr std::string_view kRawProto = "/bench/raw/1.0.0";
constexpr int kPerSender = 25;
constexpr int kThroughputRounds = 3;

// The moment the receiving side got the latest item or raw message.
struct Arrivals {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t count = 0;
  steady_clock::time_point last;

  void note() {
    const auto now = steady_clock::now();
    std::lock_guard lock(mu);
    last = now;
    count++;
    cv.notify_all();
  }
  // Waits for arrival number `n` and returns its time.
  steady_clock::time_point waitFor(uint64_t n) {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, seconds(60), [&] { return count >= n; })) die("nothing arrived");
    return last;
  }
};

// Receiving side of the raw protocol: reads a 4-byte length and that many bytes, notes the
// arrival, closes.
void serveRaw(Arrivals& arrivals, p2p::StreamPtr raw) {
  core::PeerStream s(std::move(raw));
  s.io().setDeadline({});
  uint8_t head[4];
  if (!p2p::readFull(s.io(), head)) return s.reset();
  uint64_t left =
      uint64_t(head[0]) << 24 | uint64_t(head[1]) << 16 | uint64_t(head[2]) << 8 | head[3];
  std::vector<uint8_t> buf(65536);
  while (left > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
    auto n = s.io().readSome(std::span<uint8_t>(buf.data(), want));
    if (!n || *n == 0) return s.reset();
    left -= *n;
  }
  arrivals.note();
  s.close();
}

// One framed message of `size` bytes on a fresh raw stream.
void sendRaw(core::Node& from, const core::PeerId& to, size_t size) {
  auto [ctx, cancel] = core::Context::background().withTimeout(seconds(30));
  auto s = must(from.openStream(ctx, to, kRawProto), "opening the raw stream");
  cancel();
  s->io().setDeadline({});
  std::vector<uint8_t> buf(std::min<size_t>(size, 65536) + 4, 0x5a);
  buf[0] = uint8_t(size >> 24);
  buf[1] = uint8_t(size >> 16);
  buf[2] = uint8_t(size >> 8);
  buf[3] = uint8_t(size);
  size_t first = std::min<size_t>(size, 65536);
  must(s->io().writeAll(p2p::BytesView(buf.data(), first + 4)), "writing the raw message");
  for (size_t left = size - first; left > 0;) {
    const size_t n = std::min<size_t>(left, 65536);
    must(s->io().writeAll(p2p::BytesView(buf.data() + 4, n)), "writing the raw message");
    left -= n;
  }
  s->close();
}

// A sender node paired with `receiver` both ways and connected to it.
std::unique_ptr<core::Node> newSender(const std::string& dir, core::Node& receiver) {
  auto sender = must(core::Node::NewNode(dir, loopbackOptions()), "starting a sender");
  receiver.pinWith(sender->ID(), {.name = "sender"});
  sender->pinWith(receiver.ID(), {.name = "receiver"});
  auto [ctx, cancel] = core::Context::background().withTimeout(seconds(10));
  must(sender->Connect(ctx, receiver.ID(), receiver.host().listenAddrs()), "connecting");
  cancel();
  return sender;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * double(v.size() - 1) + 0.5));
  return v[i];
}

}  // namespace

int main(int argc, char** argv) {
  const int sends = argc > 1 ? std::atoi(argv[1]) : 1000;
  if (sends < 1) die("at least one send");
  std::printf("load average before the run: %s (%ld cores)\n", loadAverage().c_str(),
              ::sysconf(_SC_NPROCESSORS_ONLN));

  const bench::Scratch scratch("bench-clip");
  const std::string& dir = scratch.path();

  auto receiver = must(core::Node::NewNode(dir + "/receiver", loopbackOptions()), "receiver");
  Arrivals clips, raws;
  receiver->SetOnClipboard([&](const core::ClipboardItem&) { clips.note(); });
  receiver->host().setBlockingStreamHandler(
      std::string(kRawProto), [&](p2p::StreamPtr s) { serveRaw(raws, std::move(s)); });
  const std::string device = receiver->ID().toBase58();

  // Small text: clipboard item against a raw framed message, alternating per send so that
  // both see the same machine state.
  std::vector<double> clipMs, rawMs;
  std::unique_ptr<core::Node> sender;
  for (int i = 0; i < sends; i++) {
    if (i % kPerSender == 0) {
      if (sender) (void)sender->Close();
      sender = newSender(dir + "/sender-" + std::to_string(i / kPerSender), *receiver);
    }
    core::ClipboardItem item;
    item.kind = "text";
    item.text = "clipboard text " + std::to_string(i);
    auto start = steady_clock::now();
    must(sender->ShareClipboardTo(device, item), "sending a text item");
    clipMs.push_back(duration<double, std::milli>(clips.waitFor(uint64_t(i) + 1) - start).count());

    start = steady_clock::now();
    sendRaw(*sender, receiver->ID(), item.text.size() + 64);
    rawMs.push_back(duration<double, std::milli>(raws.waitFor(uint64_t(i) + 1) - start).count());
  }

  // The largest inline image: encoded bound just under the inline limit.
  const auto imageBytes = static_cast<size_t>((core::kClipInlineBound - 256) / 4 * 3 - 3);
  core::ClipboardItem image;
  image.kind = "image";
  image.data.resize(imageBytes);
  uint64_t state = 0x9e3779b97f4a7c15ULL;
  for (size_t i = 0; i + 8 <= image.data.size(); i += 8) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    std::memcpy(image.data.data() + i, &state, 8);
  }
  if (!core::FitsInline(image)) die("the image would not go inline");
  const size_t encoded = core::encodedSizeBound(image);
  if (sender) (void)sender->Close();
  sender = newSender(dir + "/sender-image", *receiver);
  double bestClip = 0, bestRaw = 0;
  uint64_t rawCount = raws.count, clipCount = clips.count;
  for (int round = 0; round < kThroughputRounds; round++) {
    auto start = steady_clock::now();
    must(sender->ShareClipboardTo(device, image), "sending the image");
    const double clipSecs = duration<double>(clips.waitFor(++clipCount) - start).count();
    bestClip = std::max(bestClip, double(imageBytes) / clipSecs);

    start = steady_clock::now();
    sendRaw(*sender, receiver->ID(), encoded);
    const double rawSecs = duration<double>(raws.waitFor(++rawCount) - start).count();
    bestRaw = std::max(bestRaw, double(encoded) / rawSecs);
  }
  (void)sender->Close();
  (void)receiver->Close();

  const double clipMed = percentile(clipMs, 0.5), rawMed = percentile(rawMs, 0.5);
  const double clipP99 = percentile(clipMs, 0.99), rawP99 = percentile(rawMs, 0.99);
  std::printf("text item, %d sends: median %.2f ms, p99 %.2f ms\n", sends, clipMed, clipP99);
  std::printf("raw framed message on a new stream: median %.2f ms, p99 %.2f ms\n", rawMed, rawP99);
  std::printf("ratio clip/raw: median %.2f, p99 %.2f\n", clipMed / rawMed, clipP99 / rawP99);
  std::printf("inline image %.1f MiB (%.1f MiB encoded): %.0f MB/s of image bytes, best of %d\n",
              double(imageBytes) / (1 << 20), double(encoded) / (1 << 20), bestClip / 1e6,
              kThroughputRounds);
  std::printf("raw stream, %.1f MiB on the same connection: %.0f MB/s\n",
              double(encoded) / (1 << 20), bestRaw / 1e6);
  std::printf("ratio image/raw (image bytes against raw bytes): %.2f\n", bestClip / bestRaw);
  std::printf("load average after the run: %s\n", loadAverage().c_str());
  return 0;
}
