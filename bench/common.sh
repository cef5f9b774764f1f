# SPDX-License-Identifier: ISC
# shellcheck shell=bash disable=SC2154 # work is set by the sourcing script
# What the benchmarks share: the check for their tools, the build, timing in
# interleaved rounds and the table of medians. Each sources this file and
# sets work to a temporary directory of its own before it builds or times.

source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# A benchmark names what is missing rather than installing it, so that it
# never changes the machine it measures.
require() {
    local missing=() tool
    for tool; do
        command -v "$tool" >/dev/null || missing+=("$tool")
    done
    if ((${#missing[@]})); then
        echo "bench/${0##*/}: missing ${missing[*]}; on Debian: apt-get install ${missing[*]}" >&2
        exit 1
    fi
}

# A Release build in directory $1 of the targets listed in $2, configured
# with the options that follow.
build() {
    local dir=$1 targets
    read -ra targets <<<"$2"
    shift 2
    cmake -S "$source_dir" -B "$dir" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
    cmake --build "$dir" --target "${targets[@]}" -j 4 >/dev/null
}

names=() commands=()
add() {
    names+=("$1")
    commands+=("$2")
}

# Rounds that each time every command in turn, each round starting one
# command later, so that neither a slow spell of the machine nor a place in
# the order favours any command. The arguments are hyperfine's options.
time_rounds() {
    local round first
    rounds=$((10 * ${#commands[@]}))
    for ((round = 0; round < rounds; round++)); do
        first=$((round % ${#commands[@]}))
        hyperfine "$@" --warmup 2 --runs 10 --style none \
            --export-json "$work/times.$round.json" \
            "${commands[@]:first}" "${commands[@]:0:first}" \
            >"$work/hyperfine.log" 2>&1 || { cat "$work/hyperfine.log" >&2; exit 1; }
    done
}

# Prints each command's median over all its runs in all rounds and its ratio
# to the first command's, the baseline, in a column headed $1. A last column
# headed $2, if given, holds the counts given as name=count after it.
# Leaves the medians in $work/medians, name=ms a line, for the caller.
table() {
    python3 - "$work" "$rounds" "$@" -- "${names[@]}" -- "${commands[@]}" <<'PY'
import json, statistics, sys
work, rounds, ratio_heading, *args = sys.argv[1:]
split = args.index("--")
count_heading, counts = (args[0], dict(a.split("=", 1) for a in args[1:split])) \
    if split else ("", {})
args = args[split + 1:]
split = args.index("--")
names, commands = args[:split], args[split + 1:]
samples = {command: [] for command in commands}
for r in range(int(rounds)):
    for result in json.load(open(f"{work}/times.{r}.json"))["results"]:
        samples[result["command"]] += result["times"]
times = [statistics.median(samples[c]) * 1000 for c in commands]
base = times[0]
if count_heading:
    print(f"| command | median (ms) | {ratio_heading} | {count_heading} |")
    print("|---|---:|---:|---:|")
else:
    print(f"| command | median (ms) | {ratio_heading} |")
    print("|---|---:|---:|")
for name, ms in zip(names, times):
    row = f"| {name} | {ms:.3f} | {ms / base:.2f} |"
    if count_heading:
        n = counts.get(name)
        row += f" {int(n):,} |" if n else " |"
    print(row)
with open(f"{work}/medians", "w") as medians:
    medians.writelines(f"{name}={ms}\n" for name, ms in zip(names, times))
PY
}
