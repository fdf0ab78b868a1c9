#!/usr/bin/env bash
# The OpenSSH conformance run again, this time through a real libp2p connection: a
# headless Pylon serves the folders and `pylon-peer sftp` bridges the client's stdio to
# one SFTP stream. Usage: sftp_bridge_test.sh BUILD_DIR.
set -uo pipefail
BUILD=${1:?usage: $0 BUILD_DIR}
HERE=$(cd "$(dirname "$0")" && pwd)
STATE=$(mktemp -d "${TMPDIR:-/tmp}/sftp-bridge.XXXXXX")
trap 'rm -rf "$STATE"' EXIT
export SFTP_SERVER_CMD="bash $HERE/pylon_bridge.sh $BUILD $STATE sftp docs=\$SFTP_RW_DIR:rw pics=\$SFTP_RO_DIR"
bash "$HERE/sftp_openssh_test.sh" "$BUILD"
