// File fetch between two paired nodes over loopback, against the ceiling of the same
// connection: the raw stream rate of a throwaway protocol whose handler writes bytes as
// fast as the node's PeerStream takes them, read in 256 KiB pieces. Then a whole fetch of
// the offered file, and a resumed fetch that finds the first half in its partial file and
// transfers the rest. Every fetched file is compared with the source.
//
//   build/dev/bench_fetch [MiB]      (default 1024)
//
// State folders, the source and the fetched files live in /dev/shm when it is writable, so
// the disk stays out of the numbers. Each measurement runs twice and the faster run counts;
// beside the rate the CPU time both nodes spent per GiB is printed, which a busy machine
// disturbs less than the wall clock.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_util.hpp"
#include "core/base/context.hpp"
#include "core/node/node.hpp"
#include "core/wire/peer_stream.hpp"
#include "core/xfer/offers.hpp"

using namespace std::chrono;
namespace fs = std::filesystem;
using bench::die;
using bench::loadAverage;
using bench::must;

namespace {

constexpr std::string_view kRawProto = "/bench/raw/1.0.0";
constexpr size_t kPiece = 256 * 1024;
constexpr int kRounds = 2;

// Incompressible bytes (xorshift), so nothing on the way could shortcut them.
void fill(std::vector<uint8_t>& buf, uint64_t& state) {
  for (size_t i = 0; i + 8 <= buf.size(); i += 8) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    std::memcpy(buf.data() + i, &state, 8);
  }
}

void writeSource(const std::string& path, uint64_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<uint8_t> buf(1 << 20);
  uint64_t state = 0x9e3779b97f4a7c15ULL;
  for (uint64_t left = size; left > 0;) {
    fill(buf, state);
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
    out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
  if (!out.good()) die("writing the source file failed");
}

// The first `size` bytes of `from` as the file `to`.
void copyPrefix(const std::string& from, const std::string& to, uint64_t size) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  std::vector<char> buf(1 << 20);
  for (uint64_t left = size; left > 0;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
    in.read(buf.data(), static_cast<std::streamsize>(n));
    out.write(buf.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
  if (!in.good() || !out.good()) die("writing the partial file failed");
}

bool sameContent(const std::string& a, const std::string& b) {
  std::error_code ec;
  if (fs::file_size(a, ec) != fs::file_size(b, ec) || ec) return false;
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  std::vector<char> p(1 << 20), q(1 << 20);
  while (x && y) {
    x.read(p.data(), static_cast<std::streamsize>(p.size()));
    y.read(q.data(), static_cast<std::streamsize>(q.size()));
    if (x.gcount() != y.gcount() || std::memcmp(p.data(), q.data(), size_t(x.gcount())) != 0) {
      return false;
    }
  }
  return true;
}

void putU64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; i--, v >>= 8) p[i] = uint8_t(v);
}
uint64_t getU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = (v << 8) | p[i];
  return v;
}

// Owner side of the raw protocol: reads a byte count, writes that many bytes, closes.
void serveRaw(p2p::StreamPtr raw) {
  core::PeerStream s(std::move(raw));
  s.io().setDeadline({});
  uint8_t head[8];
  if (!p2p::readFull(s.io(), head)) return s.reset();
  std::vector<uint8_t> buf(kPiece, 0x5a);
  for (uint64_t left = getU64(head); left > 0;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
    if (!s.io().writeAll(p2p::BytesView(buf.data(), n))) return s.reset();
    left -= n;
  }
  s.close();
}

// CPU time of the whole process (both nodes), user and system.
double cpuSeconds() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// One kind of transfer over the rounds: the best rate, every rate, the least CPU per GiB.
struct Samples {
  explicit Samples(uint64_t b) : bytes(b) {}

  uint64_t bytes;
  std::vector<double> rates;  // bytes per second
  double cpuPerGiB = 0;

  void add(double secs, double cpu) {
    rates.push_back(double(bytes) / secs);
    const double perGiB = cpu * double(1 << 30) / double(bytes);
    cpuPerGiB = rates.size() == 1 ? perGiB : std::min(cpuPerGiB, perGiB);
  }
  double best() const { return *std::max_element(rates.begin(), rates.end()); }
  void print(const std::string& what) const {
    std::printf("%s: %.0f MB/s (runs", what.c_str(), best() / 1e6);
    for (double r : rates) std::printf(" %.0f", r / 1e6);
    std::printf("), %.2f CPU s/GiB\n", cpuPerGiB);
  }
};

// Times `f`, adding its wall clock and CPU time to `out`.
template <class F>
void measure(Samples& out, F&& f) {
  const double cpu = cpuSeconds();
  const auto start = steady_clock::now();
  f();
  out.add(duration<double>(steady_clock::now() - start).count(), cpuSeconds() - cpu);
}

// Opens a raw stream and reads `size` bytes from it.
void rawStream(core::Node& fetcher, const core::PeerId& owner, uint64_t size) {
  auto [ctx, cancel] = core::Context::background().withTimeout(seconds(30));
  auto s = must(fetcher.openStream(ctx, owner, kRawProto), "opening the raw stream");
  cancel();
  s->io().setDeadline({});
  uint8_t head[8];
  putU64(head, size);
  must(s->io().writeAll(head), "asking for the raw bytes");
  std::vector<uint8_t> buf(kPiece);
  uint64_t got = 0;
  while (got < size) {
    auto n = s->io().readSome(buf);
    if (!n || *n == 0) die("the raw stream ended early");
    got += *n;
  }
  s->close();
}

void fetch(core::Node& fetcher, const core::PeerId& owner, const core::OfferInfo& offer,
           const std::string& dest) {
  auto [ctx, cancel] = core::Context::background().withTimeout(minutes(10));
  must(fetcher.FetchFile(ctx, owner.toBase58(), offer.id, offer.name, false, dest), "fetching");
  cancel();
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  if (mib == 0) die("the size must be at least 1 MiB");
  const uint64_t size = mib << 20;
  const uint64_t half = size / 2;
  std::printf("load average before the run: %s (%ld cores)\n", loadAverage().c_str(),
              ::sysconf(_SC_NPROCESSORS_ONLN));

  const bench::Scratch scratch("bench-fetch");
  const std::string& dir = scratch.path();

  const core::NodeOptions opts = bench::loopbackOptions();
  auto owner = must(core::Node::NewNode(dir + "/owner", opts), "starting the owner");
  auto fetcher = must(core::Node::NewNode(dir + "/fetcher", opts), "starting the fetcher");
  owner->pinWith(fetcher->ID(), {.name = "fetcher"});
  fetcher->pinWith(owner->ID(), {.name = "owner"});
  {
    auto [ctx, cancel] = core::Context::background().withTimeout(seconds(10));
    must(fetcher->Connect(ctx, owner->ID(), owner->host().listenAddrs()), "connecting");
    cancel();
  }
  owner->host().setBlockingStreamHandler(std::string(kRawProto), serveRaw);

  const std::string src = dir + "/bench.bin";
  const std::string dest = dir + "/fetched";
  writeSource(src, size);
  const core::OfferInfo offer = must(owner->OfferFile(src), "offering the file");
  const std::string target = dest + "/" + offer.name;
  const std::string partial = core::partialPath(target, offer.id);

  Samples raw{size}, whole{size}, resumed{size - half};
  for (int round = 0; round < kRounds; ++round) {
    measure(raw, [&] { rawStream(*fetcher, owner->ID(), size); });

    fs::remove(target);
    measure(whole, [&] { fetch(*fetcher, owner->ID(), offer, dest); });
    if (!sameContent(src, target)) die("the fetched file differs from the source");

    fs::remove(target);
    copyPrefix(src, partial, half);
    measure(resumed, [&] { fetch(*fetcher, owner->ID(), offer, dest); });
    if (fs::exists(partial) || !sameContent(src, target)) {
      die("the resumed file differs from the source");
    }
  }
  (void)fetcher->Close();
  (void)owner->Close();

  raw.print("raw stream, " + std::to_string(mib) + " MiB on the fetch connection (ceiling)");
  whole.print("fetch, " + std::to_string(mib) + " MiB file");
  resumed.print("resumed fetch, second half (" + std::to_string((size - half) >> 20) + " MiB)");
  std::printf("ratio fetch/raw: %.2f, resume/raw: %.2f (best runs)\n", whole.best() / raw.best(),
              resumed.best() / raw.best());
  std::printf("CPU per byte, raw/fetch: %.2f, raw/resume: %.2f\n", raw.cpuPerGiB / whole.cpuPerGiB,
              raw.cpuPerGiB / resumed.cpuPerGiB);
  std::printf("load average after the run: %s\n", loadAverage().c_str());
  return 0;
}
