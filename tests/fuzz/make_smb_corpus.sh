#!/usr/bin/env bash
# Writes the smbstatus harness's seed corpus (see README.md) from the
# server's documents captured from a real smbd (tests/smb/fixtures/): each
# seed is one mode byte and a document, the capture's directory written as
# @ROOT@ so that the document names the harness's own tree.
#
#   tests/fuzz/make_smb_corpus.sh OUT_DIR
#
# The output is the same on every run, so the committed corpus can be
# rebuilt and compared.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
fixtures="$here/../smb/fixtures"
out=${1:?usage: make_smb_corpus.sh OUT_DIR}
mkdir -p "$out"

# seed NAME MODE FILE: the mode byte (in octal), then FILE with its capture
# directory made @ROOT@ and each file's identity @DEV@ and @INODE:PATH@.
seed() {
  { printf "\\$(printf '%03o' "$2")"
    sed -E -e 's#/tmp/korvane-capture-[a-z0-9_]+#@ROOT@#g' \
      -e 's#"filename": "([^"]*)", "fileid": \{"devid": [0-9]+, "inode": [0-9]+#"filename": "\1", "fileid": {"devid": @DEV@, "inode": @INODE:share/\1@#g' \
      -e 's#"fileid": \{"devid": [0-9]+, "inode": [0-9]+, "extid": 0\}, "file_name": "([^"]*)"#"fileid": {"devid": @DEV@, "inode": @INODE:share/\1@, "extid": 0}, "file_name": "\1"#g' \
      "$3"; } > "$out/$1"
}

# Modes: 0 scan JSON, 1 scan text, 2 exposition, 3 list, 4 list JSON,
# 5 scan JSON with --require-idle, 6 raw list, 7 exposition with
# --require-idle; 8 more: the share by its host path.
for mode in 0 1 2 3 4 5 6 7; do
  seed "two-clients-$mode" "$mode" "$fixtures/two_clients.json"
  seed "keys-left-out-$mode" "$mode" "$fixtures/keys_left_out.json"
done
seed two-clients-host-path-0 8 "$fixtures/two_clients.json"
seed two-clients-host-path-4 12 "$fixtures/two_clients.json"
for mode in 0 1 3; do
  seed "idle-$mode" "$mode" "$fixtures/idle.json"
  seed "not-root-$mode" "$mode" "$fixtures/not_root.json"
done
seed not-json-0 0 "$fixtures/not_json.txt"
seed not-json-3 3 "$fixtures/not_json.txt"

# A client whose names hold control bytes, in the text, the list and the
# exposition: two_clients with its users renamed.
work=$(mktemp)
trap 'rm -f "$work"' EXIT
sed -E 's#"username": "daemon"#"username": "da\\u001b]0;x\\u0007emon"#; s#"remote_machine": "127.0.0.1", "hostname": "ipv4:127.0.0.1:54446"#"remote_machine": "m\\u009b2J\\u000a", "hostname": "ipv4:127.0.0.1:54446"#' \
  "$fixtures/two_clients.json" > "$work"
for mode in 1 2 3 6; do
  seed "control-names-$mode" "$mode" "$work"
done
