# Waiting for a line in a log file, for the shell tests; source it.
#
#   waitfor FILE TEXT [SECONDS]      a line containing TEXT within SECONDS (10 by default)
#   waitfor_re FILE REGEX [SECONDS]  a line matching the basic regular expression REGEX
# Both return 1 when the time is up; they look every 50 ms.

_waitfor_grep() {
  local flags=$1 file=$2 pattern=$3 n=$(( ${4:-10} * 20 )) i
  for ((i = 0; i < n; i++)); do
    grep "$flags" -- "$pattern" "$file" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

waitfor() { _waitfor_grep -qF "$@"; }
waitfor_re() { _waitfor_grep -q "$@"; }
