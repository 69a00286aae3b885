#!/usr/bin/env bash
# ThreadSanitizer trees only: runs a test again, up to twice, when and only when it died
# inside the sanitizer's own thread registry (a fault in CreateThreadContext, or a failed
# CHECK in ThreadRegistry). Qt 6.4 starts every QProcess child with vfork semantics (clone
# with CLONE_VM), and the child's close, dup2 and signal calls run GCC 12's TSan interceptors
# on the parent's runtime state while the parent's other threads go on; a test that starts
# adb many times while threads come and go now and then finds that state broken. A race
# report, any other failure, or a third such fault stands as the test's result.
#
#   tests/tsan_retry.sh <test executable> [arguments...]
log=$(mktemp)
trap 'rm -f "$log"' EXIT
runtime_fault() {
  grep -qE "ThreadSanitizer: (SEGV|CHECK failed)" "$log" &&
    grep -qE "CreateThreadContext|ThreadRegistry::" "$log" &&
    ! grep -q "WARNING: ThreadSanitizer" "$log"
}
for attempt in 1 2 3; do
  "$@" >"$log" 2>&1
  status=$?
  cat "$log"
  if [ "$status" -eq 0 ] || [ "$attempt" -eq 3 ] || ! runtime_fault; then
    exit "$status"
  fi
  echo "tsan_retry.sh: the sanitizer's thread registry broke (run $attempt); running the test again"
done
