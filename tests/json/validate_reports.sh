#!/usr/bin/env bash
# Validates the JSON documents of korvane --json against docs/report.schema.json
# with a real JSON Schema validator (Debian's python3-jsonschema): the example
# network's two lock files, every real site's lock files (copied first; the
# originals are never written), a cut-short lock file and a missing input.
#
# Usage: tests/json/validate_reports.sh KORVANE SOURCE_DIR REALDATA_DIR
# Exits 77 (skipped) when /usr/bin/python3 has no jsonschema module.
set -euo pipefail

korvane=$(realpath "$1")
src=$(realpath "$2")
realdata=$3
python=/usr/bin/python3

if ! [ -x "$python" ] || ! "$python" -c 'import jsonschema' 2>/dev/null; then
  echo "skipped: $python with the jsonschema module (Debian: python3-jsonschema) is needed"
  exit 77
fi

work=$(mktemp -d)
trap 'chmod -R u+w "$work" 2>/dev/null; rm -rf "$work"' EXIT
docs=$work/docs
mkdir -p "$docs"
n=0

# report NAME DRIVES ARG...: runs korvane --json from the work directory and
# keeps its standard output; any exit status is fine here.
report() {
  local name=$1 drives=$2
  shift 2
  n=$((n + 1))
  (cd "$work" && KORVANE_DRIVES="$drives" "$korvane" --json "$@" > "$docs/$(printf %02d $n)-$name.json" 2>/dev/null) || true
}

cp -r "$src/examples" "$work/examples"
report example-pdox "N=$work/examples/net;P=$work/examples/pdox" 'P:'
report example-paradox "N=$work/examples/net;P=$work/examples/pdox" 'P:\PARADOX.LCK'
report example-cp437 "N=$work/examples/net;P=$work/examples/pdox" --codepage=437 -R 'P:'

# A lock file cut short inside its table list.
mkdir -p "$work/cut"
head -c 1500 "$work/examples/pdox/PDOXUSRS.LCK" > "$work/cut/PDOXUSRS.LCK"
report cut-short "C=$work" cut
report missing-input "C=$work" nothing-here

if [ -d "$realdata/site1" ]; then
  mkdir -p "$work/real"
  cp -r "$realdata"/site* "$work/real/"
  chmod -R u+w "$work/real"
  for dir in "$work"/real/site*; do
    site=$(basename "$dir")
    drives="C=$work;P=$work/real/site1;Z=$work/real/site6"
    report "$site" "$drives" "real\\$site"
    [ -f "$dir/PARADOX.LCK" ] && report "$site-paradox" "$drives" "real\\$site\\PARADOX.LCK"
    for sub in "$dir"/*/; do
      [ -f "$sub/PDOXUSRS.LCK" ] && report "$site-$(basename "$sub")" "$drives" "real\\$site\\$(basename "$sub")"
    done
  done
else
  echo "note: no real data at $realdata; the real sites are left out"
fi

"$python" - "$src/docs/report.schema.json" "$docs"/*.json <<'PY'
import json, sys
import jsonschema

with open(sys.argv[1], encoding="utf-8") as f:
    schema = json.load(f)
jsonschema.Draft202012Validator.check_schema(schema)
validator = jsonschema.Draft202012Validator(schema, format_checker=jsonschema.FormatChecker())

def strict_constant(name):
    raise ValueError("not JSON: " + name)

failed = 0
for path in sys.argv[2:]:
    name = path.rsplit("/", 1)[-1]
    try:
        with open(path, "rb") as f:
            raw = f.read()
        text = raw.decode("utf-8")  # strict: the document is valid UTF-8
        doc = json.loads(text, parse_constant=strict_constant)
        if not text.endswith("}\n"):
            raise ValueError("the document does not end with '}' and a line end")
    except Exception as e:  # noqa: BLE001 - every failure is reported
        print(f"FAIL {name}: {e}")
        failed += 1
        continue
    errors = sorted(validator.iter_errors(doc), key=lambda e: list(e.absolute_path))
    if errors:
        failed += 1
        for e in errors[:5]:
            print(f"FAIL {name}: {'/'.join(map(str, e.absolute_path))}: {e.message}")
    else:
        print(f"ok   {name}")
# The validator must catch what the schema forbids, or the passes above mean nothing.
with open(sys.argv[2], encoding="utf-8") as f:
    good = json.load(f)
for what, change in [("an unknown key", lambda d: d.update(extra=1)),
                     ("another schema", lambda d: d.update(schema=2)),
                     ("another kind", lambda d: d.update(kind="scan")),
                     ("no end", lambda d: d.pop("complete"))]:
    bad = json.loads(json.dumps(good))
    change(bad)
    if validator.is_valid(bad):
        print(f"FAIL the schema accepts a document with {what}")
        failed += 1
print(f"{len(sys.argv) - 2} documents, {failed} failed")
sys.exit(1 if failed else 0)
PY
