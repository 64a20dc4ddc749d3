#!/usr/bin/env bash
# Installs what is missing, builds in build/, starts the servers the tests need,
# runs every test and exits non-zero on any failure.
#
# After the ThreadSanitizer run come two more stages: the whole test suite
# once more under AddressSanitizer and UndefinedBehaviorSanitizer (built with
# clang-16 in build-asan/), then a short run of every fuzz target
# (scripts/fuzz.sh 20). VARNDB_SKIP_ASAN=1 and VARNDB_SKIP_FUZZ=1 skip them
# for local runs; CI never sets them.
#
# At the end it runs the demo (scripts/demo.sh, SQLite), which fails when a
# start of the tool fails or a table stays empty. VARNDB_SKIP_DEMO=1 skips that
# stage for local runs; CI never sets it.
set -euo pipefail
cd "$(dirname "$0")/.."

# Functions run when the script ends, however it ends (servers to stop).
exit_hooks=()
run_exit_hooks() { local h; for h in "${exit_hooks[@]}"; do "$h" || true; done; }
trap run_exit_hooks EXIT

# A private MariaDB server for the MySQL and ODBC tests (scripts/mariadb.sh),
# with one database and one user whose password holds "@" and ":". Its address
# goes to the tests through VARNDB_TEST_MYSQL_*.
. scripts/mariadb.sh
start_test_mariadb() {
  export VARNDB_TEST_MYSQL_USER=varndb VARNDB_TEST_MYSQL_PASSWORD='t@st:pw' VARNDB_TEST_MYSQL_DB=varndb_test
  start_mariadb "$VARNDB_TEST_MYSQL_DB" "$VARNDB_TEST_MYSQL_USER" "$VARNDB_TEST_MYSQL_PASSWORD"
  export VARNDB_TEST_MYSQL_HOST=127.0.0.1 VARNDB_TEST_MYSQL_PORT=$mariadb_port
}

# The ODBC tests use the drivers "SQLite3" and "MariaDB Unicode", which their
# packages register in /etc/odbcinst.ini. Should either be missing there, both
# are registered in a private odbcinst.ini instead.
register_odbc_drivers() {
  if odbcinst -q -d -n "SQLite3" >/dev/null 2>&1 && odbcinst -q -d -n "MariaDB Unicode" >/dev/null 2>&1; then
    return 0
  fi
  odbc_dir=$(mktemp -d /tmp/varndb-odbc.XXXXXX)
  exit_hooks+=(remove_odbc_dir)
  local lib=/usr/lib/$(gcc -print-multiarch)/odbc
  cat >"$odbc_dir/odbcinst.ini" <<INI
[SQLite3]
Description = SQLite3 ODBC Driver
Driver = $lib/libsqlite3odbc.so
[MariaDB Unicode]
Description = MariaDB Connector/ODBC(Unicode)
Driver = $lib/libmaodbc.so
Threading = 0
INI
  : >"$odbc_dir/odbc.ini"
  export ODBCSYSINI=$odbc_dir
  echo "ODBC drivers registered in $odbc_dir/odbcinst.ini"
}
remove_odbc_dir() { [ -n "${odbc_dir:-}" ] && rm -rf "$odbc_dir"; }

scripts/deps.sh

build_dir=${VARNDB_BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release ${VARNDB_CMAKE_ARGS:-}
cmake --build "$build_dir"

register_odbc_drivers
start_test_mariadb

ctest --test-dir "$build_dir" --output-on-failure -j"$(nproc)"

# The pool, the record parser, the download jobs and the download run once more under
# ThreadSanitizer, where the parser hands records over from a thread of its own and worker
# threads share the export client and the database handle. Only these three test
# programs are built with it. ASLR is off for them: some kernels place memory
# where this ThreadSanitizer does not expect it.
tsan_dir=${VARNDB_TSAN_BUILD_DIR:-build-tsan}
cmake -S . -B "$tsan_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARNDB_SANITIZE=thread ${VARNDB_CMAKE_ARGS:-}
cmake --build "$tsan_dir" --target varndb_pool_test varndb_cmd_test varndb_orvc_test
TSAN_OPTIONS="halt_on_error=1 ${TSAN_OPTIONS:-}" setarch "$(uname -m)" -R \
  ctest --test-dir "$tsan_dir" --output-on-failure -j"$(nproc)" \
  -R '^(PoolTest|PauseTest|RecordParserTest|JobTest|JobMakersTest|JobRatesTest|RunPlanTest|RunTest)\.'

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer. Built
# with clang-16, the compiler of the fuzz targets, so that the tree keeps
# compiling with it. Undefined behaviour ends the test program
# (-fno-sanitize-recover), and so does a leak.
if [ -z "${VARNDB_SKIP_ASAN:-}" ]; then
  asan_dir=${VARNDB_ASAN_BUILD_DIR:-build-asan}
  cmake -S . -B "$asan_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++-16 \
    -DVARNDB_SANITIZE=address,undefined ${VARNDB_CMAKE_ARGS:-}
  cmake --build "$asan_dir"
  ASAN_OPTIONS="detect_leaks=1:${ASAN_OPTIONS:-}" UBSAN_OPTIONS="print_stacktrace=1:${UBSAN_OPTIONS:-}" \
    ctest --test-dir "$asan_dir" --output-on-failure -j"$(nproc)"
fi

# Every fuzz target for 20 s (scripts/fuzz.sh, its own build in build-fuzz/).
if [ -z "${VARNDB_SKIP_FUZZ:-}" ]; then
  scripts/fuzz.sh 20
fi

# The demo, end to end: the real tool against the test services, built in build-demo/.
if [ -z "${VARNDB_SKIP_DEMO:-}" ]; then
  scripts/demo.sh
fi
