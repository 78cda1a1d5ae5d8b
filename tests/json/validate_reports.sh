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

# Runs that end at each point of the document: before the layout is known
# (an empty file, a single byte), after the users (the example's lock file
# cut inside its table list, beside its network control file), in the
# record format (its stub that names no network control file, with and
# without records, and a record cut short) and at a directory lock.
"$python" - "$work/ends" "$work/examples/pdox/PDOXUSRS.LCK" <<'PY'
import os, struct, sys

out, example = sys.argv[1], sys.argv[2]

def write(name, data, net=None):
    os.makedirs(os.path.join(out, name))
    with open(os.path.join(out, name, "PDOXUSRS.LCK"), "wb") as f:
        f.write(data)

def record_file(net_dir, newer_word, records, length=None):
    f = bytearray(94)
    struct.pack_into("<H", f, 4, newer_word)
    body = b"".join(records)
    struct.pack_into("<i", f, 6, len(body) if length is None else length)
    f[12:12 + len(net_dir)] = net_dir.encode()
    return bytes(f) + body

def table_record(kind, session, user, table):
    r = bytearray(28)
    struct.pack_into("<HBBh", r, 0, 28, 0, kind, session)
    r[6:6 + len(user)] = user.encode()
    r[22:22 + len(table)] = table.encode()
    return bytes(r)

with open(example, "rb") as f:
    block = f.read()
write("empty", b"")
write("one-byte", b"#")
write("block-header-only", block[:256])
write("cut-after-users", block[:1100])
write("directory-lock", block[:268] + b"\x01" + block[269:])
stub = "a newer file format"
write("stub", record_file(stub, 0, []))
write("stub-records", record_file(stub, 0, [table_record(0x53, 3, "ANNA", "ORDERS")]))
write("stub-cut", record_file(stub, 0, [table_record(0x53, 3, "ANNA", "ORDERS")[:20]], length=28))
write("record-net-dir", record_file("N:\\", 1, [table_record(0x53, 3, "ANNA", "ORDERS")]))
write("record-header-cut", record_file(stub, 0, [])[:50])
PY
for dir in "$work"/ends/*/; do
  report "ends-$(basename "$dir")" "C=$work;N=$work/examples/net" "ends\\$(basename "$dir")"
done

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

# Group locks over the real tables: each table's first record as the key of
# a group lock, and a copy of one header with its types changed to those no
# real record holds (time, memo, BCD, a code with no name) beside blank and
# out-of-range values.  The lock files are written by the few lines below.
if [ -d "$realdata/tables" ]; then
  "$python" - "$realdata/tables" "$work/keys" <<'PY'
import os, struct, sys

tables, out = sys.argv[1], sys.argv[2]

def lock_file(table, keys):
    f = bytearray(3 * 1024)
    f[0] = ord("#")
    struct.pack_into("<H", f, 242, 1)           # the table list's block
    f[1024 + 2] = 1                             # its block count
    struct.pack_into("<H", f, 1024 + 6, 2)      # the table's lock block
    f[1024 + 12:1024 + 12 + len(table)] = table.encode()
    block = bytearray(1024)
    pos = 24
    for key in keys:                            # group locks, session 3, slot 1
        entry = struct.pack("<HBhhxxh", 11 + len(key), 0x84, 3, 1, len(key)) + key
        block[pos:pos + len(entry)] = entry
        pos += len(entry)
    block[2] = 1
    struct.pack_into("<HHH", block, 10, len(keys), pos - 6, pos - 24)
    f[2048:] = block
    return bytes(f)

def first_record(db):
    record_size, header_size = struct.unpack_from("<HH", db, 0)
    first = struct.unpack_from("<H", db, 14)[0]
    at = header_size + (first - 1) * db[5] * 1024
    return db[at + 6:at + 6 + record_size]

def write(name, table, db, keys):
    os.makedirs(os.path.join(out, name))
    with open(os.path.join(out, name, "PDOXUSRS.LCK"), "wb") as f:
        f.write(lock_file(table, keys))
    with open(os.path.join(out, name, table + ".DB"), "wb") as f:
        f.write(db)

n = 0
for root, _, files in sorted(os.walk(tables)):
    for name in sorted(files):
        if not name.upper().endswith(".DB"):
            continue
        with open(os.path.join(root, name), "rb") as f:
            db = f.read()
        n += 1
        write("real%d" % n, "T", db, [first_record(db)])
        if name == "Item.DB":
            # Fields of 4, 4, 4, 8 and 8 bytes as time, memo, code 7, timestamp, BCD.
            other = bytearray(db)
            other[120:130] = bytes([20, 4, 12, 4, 7, 4, 21, 8, 23, 8])
            write("types", "T", bytes(other), [
                bytes.fromhex("805AF7C7" "41424344" "8000000C" "C2CCE1D859C3E380" "C123000000000000"),
                bytes.fromhex("85265C00" "00000000" "00000000" "FFF8000000000000" "0000000000000000"),
                bytes.fromhex("00000000" "00000000" "00000000" "C2F1EFAE97310000" "0000000000000000")])
PY
  for dir in "$work"/keys/*/; do
    report "keys-$(basename "$dir")" "C=$work" "keys\\$(basename "$dir")"
  done
else
  echo "note: no real tables at $realdata/tables; the group locks over them are left out"
fi

# The scan's documents (whose schema the scan's own tests check) over the
# same inputs: each key of an object once there too.
scans=$work/scans
mkdir -p "$scans"
(cd "$work" && KORVANE_DRIVES="C=$work;N=$work/examples/net" "$korvane" --scan --json examples ends cut > "$scans/scan-fixtures.json" 2>/dev/null) || true
if [ -d "$work/real" ]; then
  (cd "$work" && KORVANE_DRIVES="C=$work;P=$work/real/site1;Z=$work/real/site6" "$korvane" --scan --json real > "$scans/scan-real.json" 2>/dev/null) || true
fi
export KORVANE_SCAN_DOCS="$(ls "$scans"/*.json)"

"$python" - "$src/docs/report.schema.json" "$docs"/*.json <<'PY'
import json, os, sys
import jsonschema

with open(sys.argv[1], encoding="utf-8") as f:
    schema = json.load(f)
jsonschema.Draft202012Validator.check_schema(schema)
validator = jsonschema.Draft202012Validator(schema, format_checker=jsonschema.FormatChecker())

def strict_constant(name):
    raise ValueError("not JSON: " + name)

def once_each(pairs):
    """An object whose keys are each written once."""
    seen = {}
    for key, value in pairs:
        if key in seen:
            raise ValueError("the key %r is written twice in one object" % key)
        seen[key] = value
    return seen

def hex_problems(value, where="", parent=""):
    """Where the document's hex is not as the schema says: a group lock's
    key_hex only in its group object, no more than its key_length and
    the bytes its fields were read from;
    a text's NAME_hex only beside the text NAME, and only when it is not
    plain ASCII, as the bytes that text was converted from."""
    found = []
    if isinstance(value, list):
        for i, v in enumerate(value):
            found += hex_problems(v, f"{where}/{i}", parent)
    elif isinstance(value, dict):
        for key, v in value.items():
            at = f"{where}/{key}"
            if key == "key_hex":
                if parent != "group":
                    found.append(f"{at}: a key's hex outside a group lock")
                elif not isinstance(v, str) or len(v) > 2 * max(value.get("key_length", 0), 0):
                    found.append(f"{at}: more than the {value.get('key_length')} bytes of the key")
                else:
                    fields = "".join(f["hex"] for f in value.get("fields", []))
                    if fields != v[:len(fields)]:
                        found.append(f"{at}: the key's bytes are not its fields' bytes")
            elif key.endswith("_hex"):
                text = value.get(key[:-4])
                if not isinstance(text, str):
                    found.append(f"{at}: no text {key[:-4]} beside it")
                elif text.isascii():
                    found.append(f"{at}: beside a plain ASCII text")
            elif isinstance(v, str) and not v.isascii() and key + "_hex" not in value and key != "value":
                found.append(f"{at}: a text that is not plain ASCII without its bytes")
            found += hex_problems(v, at, key)
    return found

failed = 0
for path in sys.argv[2:]:
    name = path.rsplit("/", 1)[-1]
    try:
        with open(path, "rb") as f:
            raw = f.read()
        text = raw.decode("utf-8")  # strict: the document is valid UTF-8
        doc = json.loads(text, parse_constant=strict_constant, object_pairs_hook=once_each)
        if not text.endswith("}\n"):
            raise ValueError("the document does not end with '}' and a line end")
    except Exception as e:  # noqa: BLE001 - every failure is reported
        print(f"FAIL {name}: {e}")
        failed += 1
        continue
    problems = hex_problems(doc)
    if problems:
        failed += 1
        for p in problems[:5]:
            print(f"FAIL {name}: {p}")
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
                     ("another schema", lambda d: d.update(schema=1)),
                     ("another kind", lambda d: d.update(kind="scan")),
                     ("no end", lambda d: d.pop("complete"))]:
    bad = json.loads(json.dumps(good))
    change(bad)
    if validator.is_valid(bad):
        print(f"FAIL the schema accepts a document with {what}")
        failed += 1
for path in os.environ.get("KORVANE_SCAN_DOCS", "").split():
    name = path.rsplit("/", 1)[-1]
    try:
        with open(path, "rb") as f:
            json.loads(f.read().decode("utf-8"), parse_constant=strict_constant, object_pairs_hook=once_each)
        print(f"ok   {name}")
    except Exception as e:  # noqa: BLE001 - every failure is reported
        print(f"FAIL {name}: {e}")
        failed += 1
# And the loader must refuse a key written twice, at any depth.
for twice in ['{"a": 1, "a": 1}', '{"a": [{"b": 1, "c": 2, "b": 1}]}']:
    try:
        json.loads(twice, object_pairs_hook=once_each)
        print(f"FAIL the loader accepts {twice}")
        failed += 1
    except ValueError:
        pass
print(f"{len(sys.argv) - 2} documents, {failed} failed")
sys.exit(1 if failed else 0)
PY
