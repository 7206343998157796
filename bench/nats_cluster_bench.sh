#!/usr/bin/env bash
# Boards at the converter's maximum into a three-node JetStream cluster on
# this machine (in-memory stream, three replicas), one `kavrix record --from`
# per board writing HDF5, and a latency probe.
# Usage: bench/nats_cluster_bench.sh BUILD_DIR BOARDS SECONDS [RATE]
# Prints per board the conversions stored and written and the losses, the
# CPU seconds of publisher, servers and consumers against the bytes moved,
# and the read-to-arrival latency (median, p99).
set -euo pipefail
build=$(realpath "$1"); boards=$2; secs=$3; rate=${4:-200k}
dir=$(mktemp -d /tmp/kavrix-nats-bench-XXXXXX)
export XDG_RUNTIME_DIR=$dir
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$dir"; }
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

ports=(); cports=(); hports=()
for i in 0 1 2; do ports+=("$(free_port)"); cports+=("$(free_port)"); hports+=("$(free_port)"); done
urls=""
for i in 0 1 2; do
  routes=""
  for j in 0 1 2; do [ "$j" = "$i" ] || routes+=$'\n'"  nats-route://127.0.0.1:${cports[$j]}"; done
  cat > "$dir/n$i.conf" <<CONF
server_name: n$i
listen: 127.0.0.1:${ports[$i]}
http: 127.0.0.1:${hports[$i]}
jetstream { store_dir: "$dir/n$i", max_memory_store: 2G }
cluster { name: bench
 listen: 127.0.0.1:${cports[$i]}
 routes: [$routes
 ] }
CONF
  nats-server -c "$dir/n$i.conf" > "$dir/n$i.log" 2>&1 &
  spids+=($!); pids+=($!)
  urls+="${urls:+,}nats://127.0.0.1:${ports[$i]}"
done
for _ in $(seq 100); do curl -s "127.0.0.1:${hports[0]}/jsz" | grep -q '"leader": "' && break; sleep 0.2; done

serials=(); simargs=()
for i in $(seq 1 "$boards"); do s=$(printf 'KXB%05d' "$i"); serials+=("$s"); simargs+=(--board "$s"); done
"$build/SW/SIM/kavrix-simd" "${simargs[@]}" > "$dir/simd.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do "$build/SW/SIM/kavrix-sim" signal "${serials[0]}" 1 counter > /dev/null 2>&1 && break; sleep 0.1; done
for s in "${serials[@]}"; do "$build/SW/SIM/kavrix-sim" signal "$s" 1 counter > /dev/null; done

kx="$build/SW/CLI/kavrix"
# The stream first, so that consumers and the probe find it.
"$kx" publish -d "${serials[0]}" --rate 10k --samples 10 --to "$urls" --storage memory --replicas 3 \
  --max-bytes 1G --host-id bench-setup --quiet > /dev/null 2>&1
"$build/bench/kavrix_nats_latency_probe" "$urls" > "$dir/latency.txt" 2> "$dir/latency.err" &
probe=$!; pids+=($probe)
/usr/bin/time -f "%U %S" -o "$dir/pub.time" "$kx" publish --all --rate "$rate" --duration "$secs" --to "$urls" \
  --host-id bench --quiet 2> "$dir/pub.err" &
pub=$!; pids+=($pub)
for _ in $(seq 200); do
  [ "$("$kx" list --from "$urls" --json | grep -o '"host":"bench"' | wc -l)" -ge "$boards" ] && break; sleep 0.1
done
cons=()
for s in "${serials[@]}"; do
  /usr/bin/time -f "%U %S" -o "$dir/rec_$s.time" "$kx" record --from "$urls" -d "$s" -o "$dir/rec_$s.h5" 2> "$dir/rec_$s.err" &
  cons+=($!); pids+=($!)
done
pubstatus=0; wait "$pub" || pubstatus=$?
consfail=0
for c in "${cons[@]}"; do wait "$c" || consfail=$((consfail + 1)); done
kill -TERM "$probe"; wait "$probe" || true

tick=$(getconf CLK_TCK)
server_cpu=0
for p in "${spids[@]}"; do
  read -r ut st < <(awk '{print $14, $15}' "/proc/$p/stat")
  server_cpu=$(echo "$server_cpu + ($ut + $st) / $tick" | bc -l)
done
cat "$dir/pub.err" | grep -v "^KX.*: run " || true
grep -h "conversions written" "$dir"/rec_*.err || true
conversions=$(grep -ho "^KXB[0-9]*: [0-9]* conversions stored" "$dir/pub.err" | awk '{s+=$2} END {print s+0}')
mb=$(echo "$conversions * 16 / 1000000" | bc -l)
pubcpu=$(tail -1 "$dir/pub.time" | awk '{print $1 + $2}')
concpu=$(for f in "$dir"/rec_*.time; do tail -1 "$f"; done | awk '{s+=$1+$2} END {print s}')
printf 'boards %d, %s s at %s: publisher exit %d, consumers failed %d, %.1f MB stored (%.2f MB/s)\n' \
  "$boards" "$secs" "$rate" "$pubstatus" "$consfail" "$mb" "$(echo "$mb / $secs" | bc -l)"
printf 'CPU s per MB: publisher %.4f, three servers %.4f, consumers %.4f\n' \
  "$(echo "$pubcpu / $mb" | bc -l)" "$(echo "$server_cpu / $mb" | bc -l)" "$(echo "$concpu / $mb" | bc -l)"
echo "latency (read on the host to arrival at a consumer): $(cat "$dir/latency.txt")"
