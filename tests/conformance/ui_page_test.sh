#!/usr/bin/env bash
# The window's page, exactly as the program assembles it, in headless Chromium with a fake
# binding layer (tests/ui). Usage: ui_page_test.sh <build dir>
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")/.." && pwd)
source "$here/netns/bed.sh"

# The page is the same in every build; the sanitizer build covers the C++ assembly through
# its unit tests, so the browser runs once, in the optimised build.
if grep -q '^PYLON_SANITIZE:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null; then
  echo "ui_page_test: the browser tests run in the optimised build only"
  exit 0
fi

if [[ ! -x /usr/bin/chromium ]]; then
  echo "ui_page_test: /usr/bin/chromium is missing (scripts/install-deps.sh installs it)" >&2
  exit 1
fi
[[ -x "$build/page-dump" ]] || { echo "ui_page_test: build page-dump first" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/page-dump" "$work/main.html" "$work/legal.html"
bed_js_packages "$here/ui"
export PYLON_PAGE_DIR=$work
export PYLON_SHOT_DIR=${PYLON_SHOT_DIR:-$build/ui-shots}
cd "$here/ui"
node --test --test-concurrency=1 page.test.mjs screens.test.mjs
