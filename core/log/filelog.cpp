#include "core/log/filelog.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <utility>

namespace core {
namespace {

// mkdir -p with the given mode for every directory it creates. Existing directories keep
// their mode. True when `dir` is a directory afterwards.
bool makeDirs(const std::string& dir, mode_t mode) {
  if (dir.empty()) return true;
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  // Walk the prefixes ending before each '/', then the whole path.
  for (size_t pos = dir.find('/', 1);; pos = dir.find('/', pos + 1)) {
    const std::string prefix = pos == std::string::npos ? dir : dir.substr(0, pos);
    if (!prefix.empty() && prefix.back() != '/' && ::mkdir(prefix.c_str(), mode) != 0 &&
        errno != EEXIST) {
      return false;
    }
    if (pos == std::string::npos) break;
  }
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The open file shared by a LogFile's two functions; -1 once closed.
struct OpenFile {
  std::mutex mu;
  int fd = -1;

  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

void appendMessage(std::string& line, std::string_view message) {
  if (message.find_first_of("\r\n") == std::string_view::npos) {
    line.append(message);
    return;
  }
  for (char c : message) {
    if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else {
      line.push_back(c);
    }
  }
}

// A process-wide hook. Readers copy the pointer under a short lock and call the hook
// after releasing it, so a hook replaced meanwhile stays alive until its call returns.
// The flag lets the common case of an empty hook (debug lines) skip the lock.
class HookSlot {
 public:
  void set(LogHook hook) {
    auto next = hook ? std::make_shared<const LogHook>(std::move(hook)) : nullptr;
    std::shared_ptr<const LogHook> previous;
    {
      std::lock_guard lock(mu_);
      previous = std::exchange(hook_, next);
      present_.store(next != nullptr, std::memory_order_release);
    }
    // `previous` is released here, outside the lock: its captures may do anything.
  }

  std::shared_ptr<const LogHook> get() const {
    if (!present_.load(std::memory_order_acquire)) return nullptr;
    std::lock_guard lock(mu_);
    return hook_;
  }

  bool present() const { return present_.load(std::memory_order_acquire); }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const LogHook> hook_;
  std::atomic<bool> present_{false};
};

// Function-local statics, so a hook may be installed during the static initialisation
// of another file.
HookSlot& infoSlot() {
  static HookSlot slot;
  return slot;
}

HookSlot& debugSlot() {
  static HookSlot slot;
  return slot;
}

}  // namespace

LogFile OpenLogFile(const std::filesystem::path& path) {
  LogFile noop{[](std::string_view) {}, [] {}};
  if (path.empty()) return noop;
  if (!makeDirs(path.parent_path().string(), 0700)) return noop;
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return noop;

  auto file = std::make_shared<OpenFile>();
  file->fd = fd;
  LogFile out;
  out.log = [file](std::string_view message) {
    // The line is assembled before the lock, so the lock covers one write call only.
    std::string line = LogTimestamp(std::chrono::system_clock::now());
    line.reserve(line.size() + 2 + message.size() + 1);
    line += "  ";
    appendMessage(line, message);
    line.push_back('\n');
    std::lock_guard lock(file->mu);
    if (file->fd < 0) return;
    // One write per line keeps lines whole; a short or failed write is not retried, as
    // logging must never hold up its caller.
    while (::write(file->fd, line.data(), line.size()) < 0 && errno == EINTR) {
    }
  };
  out.close = [file] {
    std::lock_guard lock(file->mu);
    if (file->fd >= 0) {
      ::close(file->fd);
      file->fd = -1;
    }
  };
  return out;
}

std::string LogTimestamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(t).time_since_epoch().count();
  // Floor division, so times before 1970 still get milliseconds in 000..999.
  time_t secs = static_cast<time_t>(ms / 1000);
  int milli = static_cast<int>(ms % 1000);
  if (milli < 0) {
    milli += 1000;
    --secs;
  }
  struct tm tm {};
  if (::gmtime_r(&secs, &tm) == nullptr) return "0000-00-00T00:00:00.000Z";
  char buf[64];
  const int n =
      std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                    tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, milli);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

void setInfoLogHook(LogHook hook) { infoSlot().set(std::move(hook)); }
void setDebugLogHook(LogHook hook) { debugSlot().set(std::move(hook)); }

std::shared_ptr<const LogHook> infoLogHook() { return infoSlot().get(); }
std::shared_ptr<const LogHook> debugLogHook() { return debugSlot().get(); }

bool infoLogEnabled() { return infoSlot().present(); }
bool debugLogEnabled() { return debugSlot().present(); }

LogFile OpenStateLog(const std::string& stateDir) {
  LogFile log = OpenLogFile(std::filesystem::path(stateDir) / kLogFileName);
  const char* debug = std::getenv("PYLON_DEBUG");
  setDebugLogHook(debug != nullptr && std::string_view(debug) == "1" ? log.log : LogHook());
  setInfoLogHook(log.log);
  return log;
}

}  // namespace core
