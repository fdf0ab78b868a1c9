// Command-line peer for people and tests: runs a libp2p peer of our stack, and (as the node
// grows) plays the main app's side of the product protocols.
#include <cstdio>
#include <cstring>
#include <string>

#include "core/base/build_settings.hpp"
#include "tools/pylon-peer/broker_command.hpp"
#include "tools/pylon-peer/clip_commands.hpp"
#include "tools/pylon-peer/connect_commands.hpp"
#include "tools/pylon-peer/dht_commands.hpp"
#include "tools/pylon-peer/node_commands.hpp"
#include "tools/pylon-peer/p2p_commands.hpp"
#include "tools/pylon-peer/punch_command.hpp"
#include "tools/pylon-peer/relay_commands.hpp"
#include "tools/pylon-peer/share_commands.hpp"

namespace {

// Shown both for a missing and for an unknown command; main returns 2 after either. The text is
// itself the format string of fprintf and no arguments follow it, so a percent sign added here
// must be doubled.
void usage() {
  std::fprintf(
      stderr,
      "usage: pylon-peer COMMAND [flags]\n"
      "  listen [--listen MULTIADDR]...   serve identify, ping and /echo/1.0.0;\n"
      "                                   prints {\"peerId\",\"addrs\"} first\n"
      "       [--relay MA]...            reserve with a relay; prints {\"event\":\"reserved\"}\n"
      "       [--autonat-server on]      answer AutoNAT dial-back requests\n"
      "       [--autonat-ask MA]...      ask these AutoNAT servers; prints\n"
      "                                  {\"event\":\"reachability\",\"value\":...}\n"
      "       [--autonat-timing app]     ask with the app's timing (15 s boot delay)\n"
      "       [--portmap on]             map the TCP and QUIC ports on the gateway (UPnP,\n"
      "                                  NAT-PMP); prints {\"event\":\"mapped\",\"addrs\":[...]}\n"
      "  relay [--listen MA]... [--max-reservations N] [--duration S] [--data BYTES]\n"
      "                                   serve circuit relay v2 (limits per circuit;\n"
      "                                   0 = none; default 120 s, 131072 bytes)\n"
      "  punch --relay MA [--listen MA]... [--dial CIRCUIT_MA] [--timeout S]\n"
      "                                   reserve, dial through the relay, hole-punch; prints\n"
      "                                   {\"event\":\"direct\"} when a direct link is up\n"
      "  ping ADDR [--count N]            ping a peer (ADDR ends in /p2p/ID)\n"
      "  echo ADDR [--bytes N] [--streams K]\n"
      "                                   echo N random bytes (or stdin) and verify, on K\n"
      "                                   streams at once (ADDR: tcp or udp/.../quic-v1)\n"
      "  dht provide|providers|find-peer ... --bootstrap MA   the DHT client alone (dht --help)\n"
      "  serve --state DIR [--code CODE] [--open-pairing] [--local-only] [--no-mdns]\n"
      "        [--listen MA]...\n"
      "                                   a headless Pylon; prints "
      "{\"peerId\",\"addrs\",\"code\"},\n"
      "                                   then one JSON line per event; reads commands\n"
      "                                   (confirm ID, reject ID, open-pairing, pause, ...)\n"
      "                                   [--share NAME=PATH[:rw]]... serves folders;\n"
      "                                   console command \"offer PATH\" offers a file;\n"
      "                                   serve --help tells more\n"
      "  connect CODE [--sighting PEERID=MA]... [--timeout S] [serve's --state, --listen,\n"
      "       --local-only]             pair this Pylon with the device showing CODE\n"
      "  link [--state DIR] [--listen MA]...   print this Pylon's direct link\n"
      "  pair-link LINK --code CODE [--state DIR] [--timeout S]   pair through a direct\n"
      "                                   link or a /p2p/ address\n"
      "  pair ADDR CODE [--state DIR]     pair as the main app (product \"orvella\")\n"
      "  beat ADDR [--state DIR] [--caps a,b] [--paused]   one heartbeat exchange\n"
      "  notice ADDR VERSION [--current V] [--notes T] [--url U]   push an update notice\n"
      "  sync ADDR FRAMES.json [--state DIR]   send sync frames, print the answers\n"
      "  sftp ADDR [--state DIR]          SFTP on stdin/stdout (for sftp -D)\n"
      "  webdav ADDR --listen HOST:PORT [--state DIR]   each local TCP connection\n"
      "                                   becomes one WebDAV stream; prints the port\n"
      "  fetch ADDR ID NAME DEST [--dir] [--state DIR]   fetch an offered file\n"
      "  clip send ADDR (--text T | --image F.png | --files F [F...]) [--state DIR]\n"
      "       [--code CODE] [--cid ID] [--from NAME] [--stay]   send one clipboard item\n"
      "                                   as the main app; prints one JSON line (with\n"
      "                                   --stay also each item received while it stays)\n"
      "  clip listen --state DIR [serve flags] [--fetch-to DIR]   serve, printing each\n"
      "                                   received item as a JSON line (receipts sent)\n"
      "  broker --listen HOST:PORT [--ttl S] [--relays LIST]   a rendezvous broker in\n"
      "                                   memory (nodes find it by PYLON_RENDEZVOUS_URL)\n"
      "  version\n"
      "identity flags: --seed HEX (Ed25519 seed) or --key FILE (created if missing)\n");
}

}  // namespace

int main(int argc, char** argv) {
  // Tested before argv[1] is read: with no command argv[1] is a null pointer, from which a
  // std::string must not be built.
  if (argc < 2) {
    usage();
    return 2;
  }
  const std::string cmd = argv[1];
  // Index 2 skips the program name and the command. This parse names no flags that stand alone,
  // which suits commands whose flags carry a value, such as "listen --portmap on". It runs for
  // every command, also for those that parse argv again below with a list of their own.
  const auto args = peer_tool::parseArgs(argc, argv, 2);
  if (cmd == "version") {
    // The version is printed by length and pointer, so it needs no terminating zero. The precision
    // of %.*s must be an int, hence the cast from size_t.
    std::printf("pylon-peer %.*s\n", static_cast<int>(core::build::kAppVersion.size()),
                core::build::kAppVersion.data());
    return 0;
  }
  // From here on each branch returns the command's result as the exit status. A serve that is
  // stopped by a signal doesn't come back here, because cmdServe ends the process itself.
  if (cmd == "listen") return peer_tool::cmdListen(args);
  if (cmd == "relay") return peer_tool::cmdRelay(args);
  if (cmd == "punch") return peer_tool::cmdPunch(args);
  // The braced names are flags that stand alone, without a value after them.
  if (cmd == "broker") return peer_tool::cmdBroker(peer_tool::parseArgs(argc, argv, 2, {"help"}));
  if (cmd == "ping") return peer_tool::cmdPing(args);
  if (cmd == "echo") return peer_tool::cmdEcho(args);
  if (cmd == "dht") {
    // cmdDht reads these three with has() and needs two positional words. In "dht --stay provide
    // TEXT" the flag must not take "provide" as its value, or only one word would be left. A new
    // on/off flag read in cmdDht therefore belongs in this list as well.
    return peer_tool::cmdDht(peer_tool::parseArgs(argc, argv, 2, {"stay", "all", "help"}));
  }
  if (cmd == "serve") {
    // The same names as for the Pylon commands below plus open-pairing, which cmdServe alone
    // reads. A flag with a value, such as --share or --code, must stay out of the list.
    return peer_tool::cmdServe(peer_tool::parseArgs(
        argc, argv, 2, {"open-pairing", "local-only", "no-mdns", "no-dht", "no-broker", "help"}));
  }
  // Parsed once for connect, link and pair-link, which all open their node through openPylon,
  // where the four network switches are read; help is read by each command itself. Commands
  // further down pass over this result and use the plain parse or their own.
  const auto pylonArgs =
      peer_tool::parseArgs(argc, argv, 2, {"local-only", "no-mdns", "no-dht", "no-broker", "help"});
  if (cmd == "connect") return peer_tool::cmdConnect(pylonArgs);
  if (cmd == "link") return peer_tool::cmdLink(pylonArgs);
  if (cmd == "pair-link") return peer_tool::cmdPairLink(pylonArgs);
  // With --paused the heartbeat carries "paused":true; without it, false.
  if (cmd == "beat") return peer_tool::cmdBeat(peer_tool::parseArgs(argc, argv, 2, {"paused"}));
  // These commands take the plain parse: their address and further words are positional, and the
  // flags usage lists for them carry values.
  if (cmd == "pair") return peer_tool::cmdPair(args);
  if (cmd == "notice") return peer_tool::cmdNotice(args);
  if (cmd == "sync") return peer_tool::cmdSync(args);
  if (cmd == "sftp") return peer_tool::cmdSftp(args);
  if (cmd == "webdav") return peer_tool::cmdWebdav(args);
  // clip gets the raw arguments because its subcommands differ in their flags: usage shows --files
  // taking several values for send, and the flags of serve for listen. Index 2 is where the
  // subcommand stands.
  if (cmd == "clip") return peer_tool::cmdClip(argc, argv, 2);
  if (cmd == "fetch") return peer_tool::cmdFetch(peer_tool::parseArgs(argc, argv, 2, {"dir"}));
  // Only an unmatched command gets this far, since each branch above returns.
  usage();
  return 2;
}
