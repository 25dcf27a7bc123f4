# Helpers of the scenarios: each check prints "scenario: ok NAME" or "scenario: FAIL NAME ...";
# finish returns the number of failures as the scenario's status.
fails=0
ok() { echo "scenario: ok $1"; }
bad() {
	echo "scenario: FAIL $*"
	fails=$((fails + 1))
}
# check NAME COMMAND...: the command succeeds.
check() {
	name=$1
	shift
	if out=$("$@" 2>&1); then
		ok "$name"
	else
		bad "$name (status $?): $out"
	fi
}
# has NAME PATTERN COMMAND...: the command's output contains PATTERN (a grep -E expression).
has() {
	name=$1 pattern=$2
	shift 2
	out=$("$@" 2>&1)
	if printf '%s\n' "$out" | grep -Eq -- "$pattern"; then
		ok "$name"
	else
		bad "$name: no /$pattern/ in: $(printf '%s' "$out" | head -c 400)"
	fi
}
finish() {
	echo "scenario: $fails failed"
	return $fails
}
