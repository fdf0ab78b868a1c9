# own_netns.sh: runs the sourcing script again inside a network namespace of its own with
# loopback only, for scripts whose programs look for devices by mDNS on every interface
# they have (which must never be the machine's own). Source it first thing:
#
#   source "$(dirname "$0")/../netns/own_netns.sh" NAME "$0" "$@"
#
# Outside such a namespace it re-executes the script under `unshare -n` (exits 0 with a
# "skipped" line when namespaces cannot be made); inside, it brings loopback up and returns.
if [[ -z ${PYLON_OWN_NETNS:-} ]]; then
  _own_netns_name=$1
  shift
  unshare -n true 2>/dev/null || { echo "$_own_netns_name: cannot make a network namespace; skipped"; exit 0; }
  exec unshare -n env PYLON_OWN_NETNS=1 bash "$@"
fi
ip link set lo up
