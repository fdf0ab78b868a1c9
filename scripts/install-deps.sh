#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, only those that are missing.
# Safe to run repeatedly; does nothing when everything is present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libssl-dev libprotobuf-dev protobuf-compiler nlohmann-json3-dev libexpected-dev
  # QUIC: ngtcp2 with its GnuTLS crypto helper (Debian 12: 0.12.1) and GnuTLS for TLS 1.3.
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev
  libboost1.81-dev libcurl4-openssl-dev libxml2-dev libzip-dev zlib1g-dev libpng-dev
  # Decoders of images from other devices and the thumbnails' resampler.
  libjpeg62-turbo-dev libgif-dev libstb-dev
  openssh-client openssh-sftp-server litmus
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  avahi-daemon avahi-utils
  # The page's browser tests, and the rasterizer of the page's images (webui/art).
  chromium librsvg2-bin
  # The desktop app: its window, tray and session signals.
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  # Its tests: a headless X server with private D-Bus buses and fake desktop services, a
  # small window manager (closing and raising windows as a desktop does), X clipboard and
  # window tools, screenshots, and the desktop-entry checker of `make install`.
  xvfb xauth x11-utils xdotool xclip imagemagick openbox dbus dbus-x11 python3-dbus
  python3-gi desktop-file-utils
  # The NAT routers of the internet test bed (network namespaces only).
  nftables
  # Port mapping on home gateways (UPnP IGD, NAT-PMP), and the bed's UPnP/NAT-PMP router.
  libminiupnpc-dev libnatpmp-dev miniupnpd-nftables
)

# `--bench`: also what the benchmarks compare against (Apache's WebDAV module) and drive
# it with, tcpdump, which counts the mDNS benchmark's packets, and time, which measures the
# thumbnail benchmark's peak memory.
if [ "${1:-}" = --bench ]; then
  packages+=(apache2 curl tcpdump time)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# Node.js runs the js-libp2p peers of the interop tests (machines here ship Node 20; on a
# bare Debian the distribution's package is used).
if ! command -v node >/dev/null 2>&1; then missing+=(nodejs); fi
if ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi

# ccache speeds up rebuilds where it can be had; the build never depends on it.
if ! command -v ccache >/dev/null 2>&1; then
  missing+=(ccache)
fi

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
# Services must not start during the install: avahi-daemon would multicast on the machine's
# interfaces. A policy-rc.d that answers 101 makes invoke-rc.d (and deb-systemd-invoke) skip
# starting them; one is put in place for the install when the machine has none.
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
  $SUDO chmod 755 /usr/sbin/policy-rc.d
  trap '$SUDO rm -f /usr/sbin/policy-rc.d' EXIT
fi
$SUDO apt-get update -qq
if ! $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"; then
  # ccache is optional: retry without it before giving up.
  filtered=()
  for p in "${missing[@]}"; do [ "$p" = ccache ] || filtered+=("$p"); done
  [ ${#filtered[@]} -eq 0 ] || $SUDO apt-get install -y -qq --no-install-recommends "${filtered[@]}"
fi
# The mDNS test runs its own avahi-daemon inside a network namespace; the system's stays off.
if [[ " ${missing[*]} " == *" avahi-daemon "* ]]; then
  $SUDO systemctl disable --now avahi-daemon.service avahi-daemon.socket >/dev/null 2>&1 ||
    $SUDO service avahi-daemon stop >/dev/null 2>&1 || true
fi
# The benchmark runs its own Apache on a free port; the system service is not wanted.
if [[ " ${missing[*]} " == *" apache2 "* ]]; then
  $SUDO systemctl disable --now apache2 >/dev/null 2>&1 || $SUDO service apache2 stop >/dev/null 2>&1 || true
fi
