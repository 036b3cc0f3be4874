# Shared by the lab's test scripts (sourced): the preconditions, the machine-wide lab lock and
# the check that counts failures.

# lab_require <tool...>: exit 77 (skipped) without root or without one of the tools.
lab_require() {
  [ "$(id -u)" = 0 ] || { echo "skipped: needs root"; exit 77; }
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "skipped: $tool missing"; exit 77; }
  done
}

# One lab per machine: tests of every checkout wait for each other (the lock is held on fd 9
# until the script ends).
lab_lock() {
  exec 9>"${LAB_LOCK:-/run/orvlab.lock}"
  flock -w 900 9 || { echo "the lab stayed busy"; exit 1; }
}

failures=0
# check <what> <got> <want>
check() {
  if [ "$2" = "$3" ]; then
    printf '  ok    %-44s %s\n' "$1" "$2"
  else
    printf '  FAIL  %-44s got %s, want %s\n' "$1" "$2" "$3"
    failures=$((failures + 1))
  fi
}
