// One running copy per user: a Unix stream socket in the temporary directory. A second launch
// connects to it, which asks the first copy to come to the front, and exits; any connection,
// whatever it sends, counts as such a request.
//
// Thread-safety: acquire() and release() are called from the lifecycle code, one at a time;
// the surface server runs on a thread of its own until release().
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace app {

class SingleInstance {
 public:
  // `tmpDir` empty means $TMPDIR, or "/tmp" when that is empty.
  explicit SingleInstance(std::string tmpDir = {});
  ~SingleInstance();

  // "<tmp>/orvella-pylon-<uid>.sock".
  const std::string& socketPath() const { return path_; }
  // True when this copy now holds the socket; false when a running copy was asked to come
  // to the front (or the socket could not be taken).
  bool acquire();
  // Connects with a 400 ms timeout and writes "surface\n"; true when a copy answered.
  bool pingExisting() const;
  // Accepts connections on a thread of its own until release(); calls `surface` for each.
  void serveSurfaceRequests(std::function<void()> surface);
  // Closes the listener and removes the socket file.
  void release();

 private:
  std::string path_;
  std::mutex mu_;
  int listener_ = -1;
  std::thread server_;
};

}  // namespace app
