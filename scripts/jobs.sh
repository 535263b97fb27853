# Sourced by the scripts: how many jobs a build or a test run may use at once.
# OLMAR_JOBS, else CMake's own CMAKE_BUILD_PARALLEL_LEVEL, else every core.
olmar_jobs=${OLMAR_JOBS:-${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}}
if ! [[ $olmar_jobs =~ ^[1-9][0-9]*$ ]]; then
  echo "OLMAR_JOBS must be a number of jobs, not \"$olmar_jobs\"" >&2
  exit 2
fi
