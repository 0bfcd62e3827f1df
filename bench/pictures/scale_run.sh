#!/bin/bash
# The similar-pictures search over 10 %, 30 % and all of the pictures
# scale.py made (its folders 00-09): wall time and peak memory
# (/usr/bin/time -v), no store.
# usage: scale_run.sh TWINSIFT_CLI SCALEDIR
set -euo pipefail
CLI=$1
DIR=$2
echo "| pictures | wall time (s) | pictures/s | peak memory (MiB) | groups |"
echo "|---|---|---|---|---|"
for parts in 1 3 10; do
  dirs=()
  for ((i = 0; i < parts; i++)); do dirs+=("$DIR/$(printf %02d "$i")"); done
  count=$(find "${dirs[@]}" -type f | wc -l)
  /usr/bin/time -v "$CLI" --similar-pictures --no-content --cache no --format json "${dirs[@]}" \
    > /tmp/scale-out.json 2> /tmp/scale-time.txt || true
  wall=$(grep "Elapsed (wall clock)" /tmp/scale-time.txt | awk '{print $NF}' | awk -F: '{ if (NF == 3) print $1 * 3600 + $2 * 60 + $3; else print $1 * 60 + $2 }')
  rss=$(grep "Maximum resident set size" /tmp/scale-time.txt | awk '{print $NF}')
  groups=$(grep -c '"kind": "similar-pictures"' /tmp/scale-out.json || true)
  echo "| $count | $wall | $(awk -v c="$count" -v w="$wall" 'BEGIN { printf "%.0f", c / w }') | $(awk -v r="$rss" 'BEGIN { printf "%.0f", r / 1024 }') | $groups |"
done
