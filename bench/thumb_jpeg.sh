#!/usr/bin/env bash
# Thumbnail of a 24-megapixel JPEG (6000 × 4000, photo-like, quality 90): ours (decode,
# Catmull-Rom to 256 × 170, PNG) against ImageMagick's `convert -thumbnail 256x256` on the
# same file in the same run, each as its own process. Prints the median wall time and the
# peak resident memory of RUNS runs of each, and the ratios ours/reference. ImageMagick is
# measured twice: as it runs by default (it decodes the whole picture), and with
# `-define jpeg:size=512x512`, which lets its JPEG reader scale down while decoding as ours
# does — the like-for-like figure.
#
#   bench/thumb_jpeg.sh BUILD_DIR [RUNS]      (default 7)
set -euo pipefail
BUILD=$(realpath "${1:?usage: $0 BUILD_DIR [RUNS]}")
RUNS=${2:-7}
TOOL=$BUILD/thumb-file
[[ -x $TOOL ]] || { echo "thumb_jpeg: $TOOL not built"; exit 0; }
command -v convert >/dev/null || { echo "thumb_jpeg: convert missing (imagemagick)"; exit 0; }
[[ -x /usr/bin/time ]] || { echo "thumb_jpeg: /usr/bin/time missing (package time)"; exit 0; }
BASE=/dev/shm
[[ -d $BASE && -w $BASE ]] || BASE=${TMPDIR:-/tmp}
WORK=$(mktemp -d "$BASE/thumb-bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
"$TOOL" make-jpeg 6000 4000 "$WORK/photo.jpg"
echo "input: 6000x4000 JPEG, $(($(stat -c %s "$WORK/photo.jpg") / 1024)) KiB; $RUNS runs each; load $(cut -d' ' -f1-3 /proc/loadavg)"

# "median_seconds max_rss_kib" of RUNS runs of "$@".
measure() {
  local i
  for ((i = 0; i < RUNS; i++)); do
    /usr/bin/time -f '%e %M' -o "$WORK/t" "$@" >/dev/null 2>&1
    cat "$WORK/t"
  done | sort -n | awk '{ t[NR] = $1; if ($2 > m) m = $2 } END { printf "%s %d\n", t[int((NR + 1) / 2)], m }'
}

read -r ours_t ours_m < <(measure "$TOOL" thumb "$WORK/photo.jpg" "$WORK/ours.png")
read -r ref_t ref_m < <(measure convert "$WORK/photo.jpg" -thumbnail 256x256 "$WORK/ref.png")
read -r hint_t hint_m < <(measure convert -define jpeg:size=512x512 "$WORK/photo.jpg" \
  -thumbnail 256x256 "$WORK/ref-hint.png")
echo "ours:      $(identify -format '%wx%h' "$WORK/ours.png")  ${ours_t}s  $((ours_m / 1024)) MiB peak"
echo "reference: $(identify -format '%wx%h' "$WORK/ref.png")  ${ref_t}s  $((ref_m / 1024)) MiB peak  (convert -thumbnail)"
echo "reference: $(identify -format '%wx%h' "$WORK/ref-hint.png")  ${hint_t}s  $((hint_m / 1024)) MiB peak  (convert -define jpeg:size=512x512 -thumbnail)"
awk -v a="$ours_t" -v b="$ref_t" -v c="$hint_t" -v am="$ours_m" -v bm="$ref_m" -v cm="$hint_m" 'BEGIN {
  printf "ratio ours/convert:       time %.2f  memory %.2f\n", a / b, am / bm
  printf "ratio ours/convert(hint): time %.2f  memory %.2f\n", a / c, am / cm }'
