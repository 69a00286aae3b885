# Sourced by the scripts that time their phases: `phase NAME COMMAND...` runs a command and
# notes how long it took; every phase's time is printed when the script ends.
phases=()
phase() {
  local name=$1 start=$SECONDS
  shift
  "$@"
  phases+=("$name $((SECONDS - start)) s")
}
report() { [ ${#phases[@]} -eq 0 ] || echo "time: $(IFS=,; echo "${phases[*]}" | sed 's/,/, /g')"; }
trap report EXIT
