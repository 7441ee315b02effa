#!/bin/sh
# Runs a whole GoogleTest binary and makes sure it wrote its results: a run
# that ends without them ran no case to the end and must not pass. wine has
# once ended such a run with status 0 and no results; that case gets one
# more run before it counts as failed. A failing status stays failing.
#
#   gtest-results-run.sh RESULTS COMMAND...
results=$1
shift
for run in 1 2; do
  rm -f "$results"
  "$@" "--gtest_output=xml:$results"
  status=$?
  if [ "$status" -ne 0 ] || [ -s "$results" ]; then
    exit "$status"
  fi
  echo "gtest-results-run: run $run ended with status 0 but wrote no $results" >&2
done
exit 1
