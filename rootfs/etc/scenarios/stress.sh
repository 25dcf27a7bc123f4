#!/bin/bash
# A bounded stress run: for 60 seconds of guest time, shell loops fork short-lived processes,
# pipelines run, files churn in tmpfs, and one process grows without limit until the OOM killer
# ends it. Afterwards everything else must have ended normally and the memory must be back.
. /etc/scenarios/lib.sh
secs=${stress_seconds:-60}
mem_free() { free | awk '/Mem:/ { print $4 + $6 }'; } # free plus reclaimable cache, KiB
sync
before=$(mem_free)
end=$(($(date +%s) + secs))

forks() { while [ "$(date +%s)" -lt $end ]; do /bin/true; sh -c 'exit 0'; done; }
pipes() { while [ "$(date +%s)" -lt $end ]; do seq 1 500 | sort -r | md5sum >/dev/null; done; }
files() {
	n=0
	while [ "$(date +%s)" -lt $end ]; do
		echo "$n" > /tmp/stress.$1.$n
		rm -f /tmp/stress.$1.$((n - 8))
		n=$((n + 1))
	done
	rm -f /tmp/stress.$1.*
}
hog() {
	local chunk a=()
	chunk=$(printf '%0262144d' 0)
	while :; do a+=("$chunk$RANDOM"); done
}

pids=()
for i in 1 2; do forks & pids+=($!); done
for i in 1 2; do pipes & pids+=($!); done
for i in 1 2; do files $i & pids+=($!); done
hog &
hog_pid=$!
wait $hog_pid
hog_status=$?
for p in "${pids[@]}"; do
	wait $p || bad "worker $p ended with status $?"
done
[ $hog_status -eq 137 ] && ok hog_killed || bad hog_killed "status $hog_status"
dmesg | grep -q 'Out of memory: Killed process' && ok oom_report || bad oom_report
has shell_answers '^alive$' echo alive
after=$(mem_free)
# Within 8 MiB of where it started.
[ $((before - after)) -lt 8192 ] && ok memory_back || bad memory_back "free $before KiB before, $after after"
finish
