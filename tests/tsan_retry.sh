#!/usr/bin/env bash
# ThreadSanitizer trees only: runs a test once more when, and only when, it died inside the
# sanitizer's own thread creation (GCC 12's runtime now and then faults in CreateThreadContext
# once a test process has started many hundreds of short-lived threads). A race report, any
# other crash or a second such fault stands as the test's result.
#
#   tests/tsan_retry.sh <test executable> [arguments...]
log=$(mktemp)
trap 'rm -f "$log"' EXIT
"$@" >"$log" 2>&1
status=$?
cat "$log"
if [ "$status" -ne 0 ] && grep -q "ERROR: ThreadSanitizer: SEGV" "$log" && grep -q "CreateThreadContext" "$log" &&
   ! grep -q "WARNING: ThreadSanitizer" "$log"; then
  echo "tsan_retry.sh: the sanitizer's runtime faulted while creating a thread; running the test once more"
  "$@"
  exit $?
fi
exit "$status"
