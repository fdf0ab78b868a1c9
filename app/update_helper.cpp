// The detached installer helper: a bash script that outlives the app, swaps the installed
// tree for the verified new one, starts it and rolls back when it does not come up.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "app/update.hpp"

extern char** environ;

namespace app {

namespace {

// Every value reaches the script as an argument; nothing from outside is ever part of its
// text. The new version counts as started when the process the helper launched holds a
// listening socket at the single-instance path: the kernel's table of Unix sockets names the
// path and inode, the process's descriptors name the inode. A version that exits, or never
// listens within the wait, is rolled back.
constexpr std::string_view kScript = R"SH(#!/bin/bash
set -u
MODE=$1 PARENT=$2 LOG=$3 SOURCE=$4 DEST=$5 SOCK=$6
PARENT_WAIT=${OVPYLON_UPDATER_PARENT_WAIT:-30}
START_WAIT=${OVPYLON_UPDATER_START_WAIT:-20}
case $PARENT_WAIT in '' | *[!0-9]*) PARENT_WAIT=30 ;; esac
case $START_WAIT in '' | *[!0-9]*) START_WAIT=20 ;; esac
exec </dev/null >>"$LOG" 2>&1
STAGE=$DEST.new
OLD=$DEST.old
LAUNCHED=
log() { echo "$(date '+%Y-%m-%d %H:%M:%S') updater[$$]: $*"; }

# A process that exists and has not ended (a zombie has ended).
alive() {
  local st
  st=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  st=${st##*) }
  [ "${st%% *}" != Z ]
}
# Starts the installed version detached from this script; the desktop session's environment
# is this script's own.
launch() {
  (cd / && exec "$DEST/bin/ov-pylon" </dev/null >/dev/null 2>&1) &
  LAUNCHED=$!
  log "started $DEST/bin/ov-pylon (pid $LAUNCHED)"
}
healthy() {
  local line ino fd
  alive "$LAUNCHED" || return 1
  while IFS= read -r line; do
    [[ $line == *" $SOCK" ]] || continue
    read -r _ _ _ _ _ _ ino _ <<<"$line"
    for fd in /proc/"$LAUNCHED"/fd/*; do
      [ "$(readlink "$fd" 2>/dev/null)" = "socket:[$ino]" ] && return 0
    done
  done </proc/net/unix
  return 1
}
# The private folder the app unpacked the update in, and nothing else, goes at the end.
drop_source() {
  local dir=${SOURCE%/*}
  case ${dir##*/} in ovpylon-verify-*) rm -rf -- "$dir" ;; esac
}
give_up() {
  log "$1"
  rm -rf -- "$STAGE"
  drop_source
  launch
  exit 1
}

log "start: mode $MODE, parent $PARENT"
# bash keeps the script open while it runs; the name is not needed any more.
rm -f -- "$0"
[ "$MODE" = tree ] || give_up "unknown mode"
i=0
while alive "$PARENT" && [ "$i" -lt $((PARENT_WAIT * 5)) ]; do
  sleep 0.2
  i=$((i + 1))
done
sleep 0.5
[ -x "$SOURCE/bin/ov-pylon" ] || give_up "no OV Pylon to install"

# Staging beside DEST keeps the swap two renames on one file system.
rm -rf -- "$STAGE"
cp -R --preserve=mode -- "$SOURCE" "$STAGE" || give_up "can't create staging folder"
drop_source
rm -rf -- "$OLD"
mv -- "$DEST" "$OLD" || give_up "couldn't move the old version aside"
if ! mv -- "$STAGE" "$DEST"; then
  rm -rf -- "$DEST"
  mv -- "$OLD" "$DEST"
  give_up "couldn't move the new version into place — restoring"
fi

launch
i=0
while [ "$i" -lt $((START_WAIT * 5)) ]; do
  if healthy; then
    rm -rf -- "$OLD"
    log "finish: the new version is running"
    exit 0
  fi
  alive "$LAUNCHED" || break
  sleep 0.2
  i=$((i + 1))
done
log "new version did not start — rolling back"
kill "$LAUNCHED" 2>/dev/null
rm -rf -- "$DEST"
mv -- "$OLD" "$DEST"
log "rolled back: the previous version is in place"
launch
exit 1
)SH";

}  // namespace

std::string helperScript() { return std::string(kScript); }

p2p::Status startHelper(const HelperLaunch& l) {
  namespace fs = std::filesystem;
  const int pid = l.parentPid != 0 ? l.parentPid : static_cast<int>(::getpid());
  const std::string script =
      (fs::path(l.tmpDir) / ("ovpylon-updater-" + std::to_string(pid) + ".sh")).string();
  const std::string log = (fs::path(l.tmpDir) / kHelperLog).string();
  const auto prepFailed = [] {
    return p2p::fail(p2p::ErrorKind::kInternal, "couldn't prepare the installer helper");
  };
  // A name left by an earlier run (or planted by someone else) is replaced, never written
  // through.
  ::unlink(script.c_str());
  const int fd = ::open(script.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) return prepFailed();
  const std::string text = helperScript();
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = ::fchmod(fd, 0700) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    ::unlink(script.c_str());
    return prepFailed();
  }

  std::vector<std::string> args{"/bin/bash", script,   "tree", std::to_string(pid),
                                log,         l.source, l.dest, l.socket};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  for (int target : {0, 1, 2}) {
    posix_spawn_file_actions_addopen(&fa, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY,
                                     0);
  }
  // A session of its own: the helper is not ended with the app's process group or terminal.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t child = 0;
  const int rc = ::posix_spawn(&child, "/bin/bash", &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    return p2p::fail(p2p::ErrorKind::kInternal, "couldn't start the installer helper");
  }
  // Not waited for; reaped should this process outlive it.
  std::thread([child] { ::waitpid(child, nullptr, 0); }).detach();
  return {};
}

}  // namespace app
