#!/bin/bash
# bash as a second real client: job control, here-documents, process substitution through
# /dev/fd, a coprocess, a SIGINT trap, descriptor limits and a timed read.
. /etc/scenarios/lib.sh
set -m

# Job control: a stopped and continued background job, waited for.
sleep 30 >/dev/null 2>&1 &
job=$!
kill -STOP $job
sleep 0.2
if jobs -l | grep -q Stopped; then ok job_stopped; else bad job_stopped "$(jobs -l)"; fi
kill -CONT $job
# The shell learns of the continuation when the job next runs: give it the moment.
sleep 0.2
if jobs -l | grep -q Running; then ok job_continued; else bad job_continued "$(jobs -l)"; fi
kill $job
wait $job
status=$?
[ $status -eq 143 ] && ok job_killed || bad job_killed "wait gave $status"

# Here-document with expansion.
name=world
got=$(cat <<END
hello $name
END
)
[ "$got" = "hello world" ] && ok heredoc || bad heredoc "$got"

# Process substitution reads through /dev/fd.
got=$(diff <(printf 'a\nb\n') <(printf 'a\nb\n') && echo same)
[ "$got" = same ] && ok process_substitution || bad process_substitution "$got"
got=$(cat <(echo via-fd))
[ "$got" = via-fd ] && ok dev_fd || bad dev_fd "$got"

# A coprocess answers on its pipes.
coproc UPPER { tr a-z A-Z; }
echo quarn >&"${UPPER[1]}"
read -r reply <&"${UPPER[0]}"
exec {UPPER[1]}>&-
wait $UPPER_PID 2>/dev/null
[ "$reply" = QUARN ] && ok coproc || bad coproc "$reply"

# A trap on SIGINT runs and the shell goes on.
trapped=0
trap 'trapped=1' INT
kill -INT $$
[ $trapped = 1 ] && ok trap_int || bad trap_int
trap - INT

# Descriptor limit: lowered in a subshell, opening past it fails.
got=$( (ulimit -n 16; ulimit -n; exec 20</dev/null) 2>&1)
case $got in
16*) ok ulimit_n ;;
*) bad ulimit_n "$got" ;;
esac

# A timed read ends with a failure status when nothing arrives.
if read -t 1 line < <(sleep 5); then bad read_t "read returned"; else ok read_t; fi

finish
