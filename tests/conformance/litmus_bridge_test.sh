#!/usr/bin/env bash
# litmus again, through a real libp2p connection: a headless Pylon serves the share and
# `pylon-peer webdav` turns each of litmus's TCP connections into one WebDAV stream; the
# device's locks and dead properties are shared by all its streams.
# Usage: litmus_bridge_test.sh BUILD_DIR.
set -uo pipefail
BUILD=${1:?usage: $0 BUILD_DIR}
HERE=$(cd "$(dirname "$0")" && pwd)
STATE=$(mktemp -d "${TMPDIR:-/tmp}/litmus-bridge.XXXXXX")
trap 'rm -rf "$STATE"' EXIT
# The bridge prints {"listen":…,"port":N}; the litmus script wants the port alone first.
export DAV_SERVER_CMD="bash $HERE/pylon_bridge.sh $BUILD $STATE webdav \
\"\$DAV_SHARE_NAME=\$DAV_SHARE_DIR:rw\" -- --listen 127.0.0.1:0 | \
{ IFS= read -r first; grep -o '\"port\":[0-9]*' <<<\"\$first\" | tr -dc 0-9; echo; exec cat; }"
# Locks and dead properties belong to the device, not to one stream: every test must pass.
DAV_STRICT=1 bash "$HERE/litmus_test.sh" "$BUILD"
