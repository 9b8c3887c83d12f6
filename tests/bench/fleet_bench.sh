#!/usr/bin/env bash
# devsim check --fleet on large fleets, against jq reading and writing the same file:
#   1,000 distinct devices; 1,000, 10,000, 100,000 and 1,000,000 lines of 20 kinds of device.
# For each file: seconds and peak memory (/usr/bin/time) of
#   devsim check PACKAGE --fleet FILE --json
#   jq -c '. + {verdict: "refused", result: -73}' FILE
# and devsim's time as a multiple of jq's. Run by hand on a Release build (jq and GNU time: Debian
# jq and time), e.g.
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DUPGRADER_BENCHMARKS=OFF
#   cmake --build build/release --target devsim rompack upgrader
#   tests/bench/fleet_bench.sh build/release [--no-million]
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${1:-build/release}
million=1
[ "${2:-}" = "--no-million" ] && million=0
devsim=$build/tools/devsim/devsim
rompack=$build/tools/rompack/rompack
for tool in "$devsim" "$rompack" /usr/bin/time jq python3; do
  command -v "$tool" >/dev/null || { echo "fleet_bench: $tool is missing" >&2; exit 2; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The demo's device (model 50, OEM 79, match id 1) takes this package; a small kernel for mtd2.
head -c 65536 /dev/urandom >"$work/kernel.bin"
"$rompack" build -o "$work/package.rom" --device-id 50 --match-list 1 --rom-version 1.0.0.2 \
  --partition "id=2,file=$work/kernel.bin" >/dev/null

python3 - "$work" "$million" <<'PY'
import json, sys
work, million = sys.argv[1], sys.argv[2] == "1"

def kind(k):
    # 20 kinds: two match ids, five installed versions, and a lock variable or none.
    d = {"hwver": "50.79.0.0.%d.0.0.0" % (1 + k % 2), "rom_version": "50.1.0.0.%d" % (1 + k // 2 % 5)}
    if k >= 10:
        d["vars"] = {"LCOK_NMS": "1"}
    return d

def write(name, count, device):
    with open("%s/%s.jsonl" % (work, name), "w") as f:
        for i in range(count):
            line = {"name": "desk-%07d" % i}
            line.update(device(i))
            f.write(json.dumps(line) + "\n")

write("distinct-1000", 1000, lambda i: {"hwver": "50.79.0.0.1.0.0.0", "rom_version": "50.1.0.%d.%d" % (i // 100, i % 100)})
sizes = [1000, 10000, 100000] + ([1000000] if million else [])
for n in sizes:
    write("kinds20-%d" % n, n, lambda i: kind(i % 20))
PY

# Prints "SECONDS PEAK_KB" of a command whose output goes nowhere (its exit status is its own).
measure() {
  /usr/bin/time -f '%e %M' -o "$work/time" "$@" >/dev/null 2>"$work/stderr" || true
  tail -n 1 "$work/time"
}

printf '%-22s %9s %9s %10s %9s %9s %10s\n' file lines devsim_s devsim_MB jq_s jq_MB devsim/jq
for file in "$work"/distinct-1000.jsonl "$work"/kinds20-*.jsonl; do
  lines=$(wc -l <"$file")
  read -r ds dk < <(measure "$devsim" check "$work/package.rom" --fleet "$file" --json)
  read -r js jk < <(measure jq -c '. + {verdict: "refused", result: -73}' "$file")
  distinct=$("$devsim" check "$work/package.rom" --fleet "$file" --json | tail -n 1 |
    python3 -c 'import json, sys; print(json.load(sys.stdin)["summary"]["distinct"])' || true)
  awk -v f="$(basename "$file" .jsonl)" -v n="$lines" -v ds="$ds" -v dk="$dk" -v js="$js" -v jk="$jk" \
    -v d="$distinct" 'BEGIN { printf "%-22s %9d %9.2f %10.1f %9.2f %9.1f %10.3f  (%s distinct)\n",
      f, n, ds, dk / 1024, js, jk / 1024, ds / (js > 0 ? js : 0.01), d }'
done
