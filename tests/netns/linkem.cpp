// linkem: a point-to-point link between two TUN devices that delays, loses, reorders and
// rate-limits the IP packets crossing it, for tests and benchmarks that need a slow or lossy
// path where the kernel has no netem qdisc. Only the kernel and libc are needed.
//
//   linkem --dev A --dev B [--delay MS] [--jitter MS] [--loss PCT] [--rate MBIT]
//          [--queue PACKETS] [--seed N]
//
// It creates the TUN devices A and B (layer 3, no packet information header) in its own
// network namespace and prints "ready" on stdout; a script then moves each device into a
// namespace of its own (the open descriptor stays attached to a device that moves) and gives
// it an address. Every packet one side sends comes out of the other side's device:
//
//   --delay MS    one-way delay of every packet (0 by default)
//   --jitter MS   a further delay, uniform in [0, MS) per packet; packets may overtake each
//                 other when it exceeds the gap between them, which is how reordering comes
//   --loss PCT    the share of packets dropped at random, per direction
//   --rate MBIT   the link's rate in megabits per second; packets wait their turn to go onto
//                 the link, in a queue of at most --queue packets (64 by default; a packet
//                 that finds it full is dropped, as a router does)
//   --seed N      seeds the random choices; each direction draws from its own generators, so
//                 a run drops the same packets of each direction as the run before
//
// SIGINT or SIGTERM ends it; first it prints on stderr, per direction, the packets it
// forwarded, lost at random, dropped (a full queue) and reordered (forwarded after a packet
// that arrived later).
//
// One thread: one ppoll loop reads both devices and releases each direction's packets from a
// queue ordered by release time.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <queue>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Nanos = int64_t;

Nanos now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return Nanos{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

struct Options {
  std::vector<std::string> devs;
  double delayMs = 0;
  double jitterMs = 0;
  double lossPct = 0;
  double rateMbit = 0;  // 0: no limit
  size_t queue = 64;
  uint64_t seed = 1;
};

// Packets a direction holds in its delay line at most, whatever the options say: enough for
// a gigabit of 1500-byte packets delayed by half a second; beyond it the memory is not worth
// it and packets are dropped like a full queue's.
constexpr size_t kMaxHeld = 1 << 16;
constexpr size_t kMaxPacket = 65536;
// Packets read from one device before the other gets its turn.
constexpr int kReadBurst = 64;

struct Packet {
  Nanos release;
  uint64_t seq;  // arrival order, so that packets due at the same time keep it
  std::vector<uint8_t> data;
};

struct Later {
  bool operator()(const Packet& a, const Packet& b) const {
    return a.release != b.release ? a.release > b.release : a.seq > b.seq;
  }
};

struct Counts {
  uint64_t forwarded = 0;
  uint64_t lost = 0;       // the random loss
  uint64_t dropped = 0;    // a full queue
  uint64_t reordered = 0;  // forwarded after a packet that arrived later
};

// One direction of the link: what goes in from device `in` comes out of device `out`.
class Direction {
 public:
  Direction(const Options& o, int in, int out, uint64_t seed)
      : in_(in),
        out_(out),
        delay_(static_cast<Nanos>(o.delayMs * 1e6)),
        jitter_(static_cast<Nanos>(o.jitterMs * 1e6)),
        loss_(o.lossPct / 100),
        nsPerByte_(o.rateMbit > 0 ? 8e3 / o.rateMbit : 0),
        queue_(o.queue),
        lossRng_(seed),
        jitterRng_(seed ^ 0x9e3779b97f4a7c15ULL) {}

  int in() const { return in_; }
  const Counts& counts() const { return counts_; }

  Nanos nextRelease() const { return held_.empty() ? -1 : held_.top().release; }

  // Takes one packet that arrived at `t`: drops it or schedules its release.
  void arrive(std::vector<uint8_t> data, Nanos t) {
    // Each packet draws once from each generator, dropped or not, so one packet's fate does
    // not shift the next one's.
    const bool lose = unit_(lossRng_) < loss_;
    const Nanos jitter = jitter_ > 0 ? static_cast<Nanos>(unit_(jitterRng_) * jitter_) : 0;
    if (lose) {
      ++counts_.lost;
      return;
    }
    Nanos onLink = t;
    if (nsPerByte_ > 0) {
      while (!sending_.empty() && sending_.front() <= t) sending_.pop_front();
      if (sending_.size() >= queue_) {
        ++counts_.dropped;
        return;
      }
      const Nanos start = sending_.empty() ? t : sending_.back();
      onLink = start + static_cast<Nanos>(std::ceil(data.size() * nsPerByte_));
      sending_.push_back(onLink);
    }
    if (held_.size() >= kMaxHeld) {
      ++counts_.dropped;
      return;
    }
    held_.push(Packet{onLink + delay_ + jitter, seq_++, std::move(data)});
  }

  // Writes every packet due by `t` to the other device.
  void release(Nanos t) {
    while (!held_.empty() && held_.top().release <= t) {
      const Packet& p = held_.top();
      // A device that is down or a packet the other kernel refuses is a lost packet, as on
      // a wire; the link goes on.
      if (write(out_, p.data.data(), p.data.size()) == static_cast<ssize_t>(p.data.size())) {
        ++counts_.forwarded;
        if (p.seq < nextSeq_) ++counts_.reordered;
        nextSeq_ = std::max(nextSeq_, p.seq + 1);
      } else {
        ++counts_.dropped;
      }
      held_.pop();
    }
  }

 private:
  int in_;
  int out_;
  Nanos delay_;
  Nanos jitter_;
  double loss_;
  double nsPerByte_;
  size_t queue_;
  std::mt19937_64 lossRng_;
  std::mt19937_64 jitterRng_;
  std::uniform_real_distribution<double> unit_{0.0, 1.0};
  std::priority_queue<Packet, std::vector<Packet>, Later> held_;
  std::deque<Nanos> sending_;  // when each packet on or waiting for the link is through
  uint64_t seq_ = 0;
  uint64_t nextSeq_ = 0;  // one past the latest arrival forwarded so far
  Counts counts_;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "linkem: %s\n"
               "usage: linkem --dev A --dev B [--delay MS] [--jitter MS] [--loss PCT]\n"
               "              [--rate MBIT] [--queue PACKETS] [--seed N]\n",
               why);
  std::exit(2);
}

double number(const char* flag, const char* text, double lo, double hi) {
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text, &end);
  if (errno != 0 || end == text || *end != '\0' || !(v >= lo && v <= hi)) {
    static std::string why;
    why = std::string(flag) + " wants a number from " + std::to_string(lo) + " to " +
          std::to_string(hi) + ", got \"" + text + "\"";
    usage(why.c_str());
  }
  return v;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) usage(("missing value after " + std::string(flag)).c_str());
    const char* v = argv[++i];
    if (flag == "--dev") {
      if (std::strlen(v) == 0 || std::strlen(v) >= IFNAMSIZ) usage("--dev wants a device name");
      o.devs.emplace_back(v);
    } else if (flag == "--delay") {
      o.delayMs = number("--delay", v, 0, 10000);
    } else if (flag == "--jitter") {
      o.jitterMs = number("--jitter", v, 0, 10000);
    } else if (flag == "--loss") {
      o.lossPct = number("--loss", v, 0, 100);
    } else if (flag == "--rate") {
      o.rateMbit = number("--rate", v, 0, 1e6);
    } else if (flag == "--queue") {
      o.queue = static_cast<size_t>(number("--queue", v, 1, kMaxHeld));
    } else if (flag == "--seed") {
      o.seed = static_cast<uint64_t>(number("--seed", v, 0, 1e15));
    } else {
      usage(("unknown option " + std::string(flag)).c_str());
    }
  }
  if (o.devs.size() != 2) usage("wants two --dev names");
  if (o.devs[0] == o.devs[1]) usage("the two devices need different names");
  return o;
}

int openTun(const std::string& name) {
  const int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "linkem: /dev/net/tun: %s\n", std::strerror(errno));
    std::exit(1);
  }
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
    std::fprintf(stderr, "linkem: creating %s: %s\n", name.c_str(), std::strerror(errno));
    std::exit(1);
  }
  return fd;
}

volatile sig_atomic_t stopping = 0;
void onStop(int) { stopping = 1; }

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  // The signals that end the run are blocked except while waiting in ppoll, so none is lost
  // between checking the flag and going to sleep.
  sigset_t stopSet;
  sigemptyset(&stopSet);
  sigaddset(&stopSet, SIGINT);
  sigaddset(&stopSet, SIGTERM);
  sigset_t waitMask;
  sigprocmask(SIG_BLOCK, &stopSet, &waitMask);
  sigdelset(&waitMask, SIGINT);
  sigdelset(&waitMask, SIGTERM);
  struct sigaction sa {};
  sa.sa_handler = onStop;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  // Release times are kept to the microsecond, not to the default 50 us of timer slack.
  prctl(PR_SET_TIMERSLACK, 1UL);

  const int a = openTun(o.devs[0]);
  const int b = openTun(o.devs[1]);
  Direction dirs[2] = {Direction(o, a, b, o.seed * 2 + 1), Direction(o, b, a, o.seed * 2 + 2)};
  std::printf("ready\n");
  std::fflush(stdout);

  std::vector<uint8_t> buf(kMaxPacket);
  while (!stopping) {
    Nanos next = -1;
    for (const Direction& d : dirs) {
      const Nanos r = d.nextRelease();
      if (r >= 0 && (next < 0 || r < next)) next = r;
    }
    timespec timeout{};
    timespec* wait = nullptr;
    if (next >= 0) {
      const Nanos left = std::max<Nanos>(0, next - now());
      timeout.tv_sec = left / 1'000'000'000;
      timeout.tv_nsec = left % 1'000'000'000;
      wait = &timeout;
    }
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    const int n = ppoll(fds, 2, wait, &waitMask);
    if (n < 0 && errno != EINTR) {
      std::fprintf(stderr, "linkem: poll: %s\n", std::strerror(errno));
      return 1;
    }
    const Nanos t = now();
    for (int i = 0; n > 0 && i < 2; ++i) {
      if ((fds[i].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        std::fprintf(stderr, "linkem: device %s went away\n", o.devs[i].c_str());
        return 1;
      }
      if ((fds[i].revents & POLLIN) == 0) continue;
      for (int k = 0; k < kReadBurst; ++k) {
        const ssize_t got = read(dirs[i].in(), buf.data(), buf.size());
        if (got <= 0) break;
        dirs[i].arrive(std::vector<uint8_t>(buf.begin(), buf.begin() + got), t);
      }
    }
    for (Direction& d : dirs) d.release(now());
  }
  for (int i = 0; i < 2; ++i) {
    const Counts& c = dirs[i].counts();
    std::fprintf(
        stderr, "linkem: %s -> %s: forwarded %llu, lost %llu, dropped %llu, reordered %llu\n",
        o.devs[i].c_str(), o.devs[1 - i].c_str(), static_cast<unsigned long long>(c.forwarded),
        static_cast<unsigned long long>(c.lost), static_cast<unsigned long long>(c.dropped),
        static_cast<unsigned long long>(c.reordered));
  }
  return 0;
}
