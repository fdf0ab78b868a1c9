# agree_legal.sh: source it for `agree_legal DIR`, which writes the user's agreement to the
# legal documents built into this tree (docs/*.md: their version lines and SHA-256) as
# DIR/legal-acceptance.json, so that a test or a benchmark of the app starts past the legal
# gate.
_agree_legal_docs=$(realpath "$(dirname "${BASH_SOURCE[0]}")/../../docs")
agree_legal() {
  local dir=${1:?usage: agree_legal STATE_DIR} sep= f key version sha
  mkdir -p "$dir"
  {
    printf '{\n  "version": 1,\n  "acceptedAt": "2026-01-01T00:00:00Z",\n'
    printf '  "acceptedByUsername": "%s",\n  "documents": {' "${USER:-test}"
    for f in "$_agree_legal_docs"/*.md; do
      key=$(basename "$f" .md)
      version=$(head -n 20 "$f" | sed -n 's/^[[:space:]]*[Vv][Ee][Rr][Ss][Ii][Oo][Nn]:[[:space:]]*//p' |
        head -n 1 | tr -d '[:space:]')
      sha=$(sha256sum "$f" | cut -d' ' -f1)
      printf '%s\n    "%s": {"version": "%s", "sha256": "%s"}' "$sep" "$key" "${version:-0.0.0}" "$sha"
      sep=,
    done
    printf '\n  },\n  "language": "en",\n  "product": "pylon"\n}\n'
  } >"$dir/legal-acceptance.json"
}
