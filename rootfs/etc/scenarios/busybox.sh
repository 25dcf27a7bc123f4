# The busybox tour: system information, processes, files, pipelines, archives, job control,
# identities. Every check prints its verdict; the status is the number of failures.
. /etc/scenarios/lib.sh

has uname 'Quarn .* x86_64' uname -a
has cpuinfo '^processor' cat /proc/cpuinfo
has meminfo '^MemTotal:' cat /proc/meminfo
has self_maps '\[stack\]' cat /proc/self/maps
has interrupts 'CPU0' cat /proc/interrupts
has ps 'init' ps
has top 'PID' top -b -n 1
has free 'Mem:' free
has uptime 'load average' uptime
has date '20[0-9][0-9]' date
has dmesg '.' sh -c 'dmesg | head'
has mount_proc 'proc on /proc type proc' mount
has df 'tmpfs' df
has ls_dev 'console' ls -la /dev
has ls_proc 'self' ls -la /proc
has ls_sys_tty 'ttyS0' ls -la /sys/class/tty

# Files in /tmp.
check files sh -c 'cd /tmp && mkdir d && touch d/a && cp d/a d/b && mv d/b d/c &&
	ln -s c d/l && [ -L d/l ] && [ -f d/c ] && [ ! -e d/b ] && rm -r d && [ ! -e d ]'
has pipeline '^ *2$' sh -c 'printf "b\na\nb\nc\na\n" | sed s/c/a/ | sort | uniq | wc -l'
has find_xdev '^[0-9]{3,}$' sh -c 'find / -xdev | wc -l'
check tar_roundtrip sh -c 'cd /tmp && mkdir t && seq 1 5000 > t/f && tar czf t.tgz t &&
	mkdir x && cd x && tar xzf ../t.tgz && cmp t/f ../t/f && cd .. && rm -r t x t.tgz'

# Processes and job control.
check background_wait sh -c 'sleep 1 & wait'
check stop_cont sh -c 'sleep 30 >/dev/null 2>&1 & p=$!; kill -STOP $p; sleep 0.2;
	grep -q "^State:.*T" /proc/$p/status || exit 1; kill -CONT $p; sleep 0.2;
	grep -q "^State:.*S" /proc/$p/status || exit 2; kill $p; wait $p; [ $? -eq 143 ]'
check timeout_yes sh -c 'timeout 1 yes > /dev/null; [ $? -ne 0 ]'
has seq_md5 '^dea9193b768319cbb4ff1a137ac03113 ' sh -c 'seq 1 100000 | md5sum'
check urandom_differs sh -c 'a=$(dd if=/dev/urandom bs=1M count=8 2>/dev/null | sha256sum);
	b=$(dd if=/dev/urandom bs=1M count=8 2>/dev/null | sha256sum); [ "$a" != "$b" ]'

# Identities.
has hostname '^quarn$' hostname
has id_root 'uid=0\(root\)' id
has su_user 'uid=1000\(user\)' su user -c id
has su_no_write_etc 'Permission denied' su user -c 'echo x > /etc/owned'

finish
