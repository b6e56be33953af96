# Sourced: runs the steps of a long run in order and ends with what failed.
# Usage:
#   source tools/steps.sh
#   add_step NAME TITLE FUNCTION [NEEDED_STEP...]   (in the order they run)
#   run_steps                                       (its status: the run's)
# A step is a shell function, run in a subshell of its own with `set -e`:
# its first failing command fails the step, and the run goes on. A step
# whose needed steps (those that make its input) did not pass is skipped and
# says which one failed or was skipped. Each step's start is announced with
# the time since the run began; the run ends with a summary, one line per
# step with its outcome and time, the total time, and the failed steps by
# name. Status: 0 when no step failed, 1 otherwise.
#
# For checking that ending without a long run:
#   NIMBREL_FAIL_STEPS="NAME ..."  these steps fail at once, without running
#                                  (space- or comma-separated names; a name
#                                  that is no step ends the run before any
#                                  step, with status 2);
#   NIMBREL_STEPS_DRY_RUN=1        no step runs: each passes at once, unless
#                                  named in NIMBREL_FAIL_STEPS.
# e.g. NIMBREL_STEPS_DRY_RUN=1 NIMBREL_FAIL_STEPS=macos-build bash tools/test.sh

step_names=()
step_titles=()
step_functions=()
step_needs=()
declare -A step_outcome=()  # name -> ok, FAILED or skipped
declare -A step_seconds=()
declare -A step_note=()

add_step() {
  local name=$1 title=$2 function=$3
  shift 3
  step_names+=("$name")
  step_titles+=("$title")
  step_functions+=("$function")
  step_needs+=("$*")
}

# The names in NIMBREL_FAIL_STEPS, one a line.
steps_to_fail() {
  local names=${NIMBREL_FAIL_STEPS:-}
  for name in ${names//,/ }; do echo "$name"; done
}

run_steps() {
  local failing name i unknown=()
  failing=$(steps_to_fail)
  for name in $failing; do
    [[ " ${step_names[*]} " == *" $name "* ]] || unknown+=("$name")
  done
  if [[ ${#unknown[@]} -gt 0 ]]; then
    echo "== NIMBREL_FAIL_STEPS names no step: ${unknown[*]} (steps: ${step_names[*]})" >&2
    return 2
  fi
  for i in "${!step_names[@]}"; do
    run_one_step "$i" "$failing"
  done
  steps_summary
}

run_one_step() {
  local i=$1 failing=$2
  local name=${step_names[$i]} start=$SECONDS need status
  echo "== ${step_titles[$i]} [$name] (at $SECONDS s)" >&2
  for need in ${step_needs[$i]}; do
    if [[ ${step_outcome[$need]:-} != ok ]]; then
      step_outcome[$name]=skipped
      step_seconds[$name]=0
      case ${step_outcome[$need]:-} in
        FAILED) step_note[$name]="needs $need, which failed" ;;
        skipped) step_note[$name]="needs $need, which was skipped" ;;
        *) step_note[$name]="needs $need, which has not run" ;;
      esac
      echo "== skipped $name: ${step_note[$name]}" >&2
      return 0
    fi
  done
  if grep -qxF -- "$name" <<<"$failing"; then
    echo "== $name fails on purpose (NIMBREL_FAIL_STEPS)" >&2
    step_note[$name]="failed on purpose (NIMBREL_FAIL_STEPS)"
    status=1
  elif [[ -n ${NIMBREL_STEPS_DRY_RUN:-} ]]; then
    status=0
  else
    # Not in a condition: there `set -e` would be ignored inside the step.
    local errexit=$-
    set +e
    (set -e; "${step_functions[$i]}")
    status=$?
    [[ $errexit != *e* ]] || set -e
  fi
  step_seconds[$name]=$((SECONDS - start))
  if [[ $status -eq 0 ]]; then
    step_outcome[$name]=ok
  else
    step_outcome[$name]=FAILED
    echo "== $name FAILED (status $status)" >&2
  fi
}

steps_summary() {
  local name failed=() skipped=()
  echo "== summary (total $SECONDS s)" >&2
  for name in "${step_names[@]}"; do
    printf '   %-8s %-18s %5s s%s\n' "${step_outcome[$name]}" "$name" \
      "${step_seconds[$name]}" "${step_note[$name]:+  ${step_note[$name]}}" >&2
    case ${step_outcome[$name]} in
      FAILED) failed+=("$name") ;;
      skipped) skipped+=("$name") ;;
    esac
  done
  if [[ ${#skipped[@]} -gt 0 ]]; then
    echo "== skipped: ${skipped[*]}" >&2
  fi
  if [[ ${#failed[@]} -gt 0 ]]; then
    echo "== FAILED: ${failed[*]} (total $SECONDS s)" >&2
    return 1
  fi
  echo "== every step passed (total $SECONDS s)" >&2
}
