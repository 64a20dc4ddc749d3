#!/usr/bin/env bash
# Installs what is missing, builds in build/, starts the servers the tests need,
# runs every test and exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

# Functions run when the script ends, however it ends (servers to stop).
exit_hooks=()
run_exit_hooks() { local h; for h in "${exit_hooks[@]}"; do "$h" || true; done; }
trap run_exit_hooks EXIT

# A private MariaDB server for the MySQL and ODBC tests: its own data directory
# in a fresh temporary directory, a free loopback port chosen now (several
# checkouts may run this script at once), one database and one user whose
# password holds "@" and ":", and TLS with a self-signed certificate. Its
# address goes to the tests through VARNDB_TEST_MYSQL_*; it is stopped when the
# script ends.
start_mariadb() {
  mariadb_dir=$(mktemp -d /tmp/varndb-mariadb.XXXXXX)
  exit_hooks+=(stop_mariadb)
  # Its own temporary directory too: the server names temporary files after
  # its process id, which another checkout's server may share.
  mkdir "$mariadb_dir/tmp"
  mariadb-install-db --no-defaults --datadir="$mariadb_dir/data" --tmpdir="$mariadb_dir/tmp" \
    --auth-root-authentication-method=normal --user=root >"$mariadb_dir/install.log" 2>&1 || {
    cat "$mariadb_dir/install.log" >&2; return 1; }
  # A self-signed certificate, so that the TLS settings of the mysql driver
  # can be tried for real.
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=varndb-test \
    -keyout "$mariadb_dir/key.pem" -out "$mariadb_dir/cert.pem" >/dev/null 2>&1
  local try port
  for try in 1 2 3 4 5 6 7 8; do
    port=$((20000 + RANDOM % 40000))
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then continue; fi
    mariadbd --no-defaults --datadir="$mariadb_dir/data" --tmpdir="$mariadb_dir/tmp" --socket="$mariadb_dir/sock" \
      --port="$port" --bind-address=127.0.0.1 --skip-name-resolve --user=root \
      --character-set-server=utf8mb4 --collation-server=utf8mb4_unicode_ci \
      --ssl-cert="$mariadb_dir/cert.pem" --ssl-key="$mariadb_dir/key.pem" \
      --pid-file="$mariadb_dir/pid" --log-error="$mariadb_dir/error.log" &
    mariadb_pid=$!
    local i
    for i in $(seq 1 120); do
      if mariadb-admin --no-defaults --socket="$mariadb_dir/sock" -uroot ping >/dev/null 2>&1; then
        break
      fi
      kill -0 "$mariadb_pid" 2>/dev/null || break
      sleep 0.25
    done
    if kill -0 "$mariadb_pid" 2>/dev/null &&
       mariadb-admin --no-defaults --socket="$mariadb_dir/sock" -uroot ping >/dev/null 2>&1; then
      break
    fi
    wait "$mariadb_pid" 2>/dev/null || true
    mariadb_pid=
  done
  if [ -z "${mariadb_pid:-}" ]; then
    echo "MariaDB did not start:" >&2; cat "$mariadb_dir/error.log" >&2; return 1
  fi
  export VARNDB_TEST_MYSQL_HOST=127.0.0.1 VARNDB_TEST_MYSQL_PORT=$port
  export VARNDB_TEST_MYSQL_USER=varndb VARNDB_TEST_MYSQL_PASSWORD='t@st:pw' VARNDB_TEST_MYSQL_DB=varndb_test
  mariadb --no-defaults --socket="$mariadb_dir/sock" -uroot <<SQL
DELETE FROM mysql.global_priv WHERE User = '';
CREATE DATABASE $VARNDB_TEST_MYSQL_DB;
CREATE USER '$VARNDB_TEST_MYSQL_USER'@'%' IDENTIFIED BY '$VARNDB_TEST_MYSQL_PASSWORD';
GRANT ALL ON *.* TO '$VARNDB_TEST_MYSQL_USER'@'%';
FLUSH PRIVILEGES;
SQL
  echo "MariaDB test server on 127.0.0.1:$port"
}

stop_mariadb() {
  if [ -n "${mariadb_pid:-}" ]; then
    mariadb-admin --no-defaults --socket="$mariadb_dir/sock" -uroot shutdown >/dev/null 2>&1 ||
      kill "$mariadb_pid" 2>/dev/null || true
    wait "$mariadb_pid" 2>/dev/null || true
  fi
  [ -n "${mariadb_dir:-}" ] && rm -rf "$mariadb_dir"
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
start_mariadb

ctest --test-dir "$build_dir" --output-on-failure -j"$(nproc)"

# The pool, the download jobs and the download run once more under ThreadSanitizer, where worker
# threads share the export client and the database handle. Only these two test
# programs are built with it. ASLR is off for them: some kernels place memory
# where this ThreadSanitizer does not expect it.
tsan_dir=${VARNDB_TSAN_BUILD_DIR:-build-tsan}
cmake -S . -B "$tsan_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARNDB_SANITIZE=thread ${VARNDB_CMAKE_ARGS:-}
cmake --build "$tsan_dir" --target varndb_pool_test varndb_cmd_test
TSAN_OPTIONS="halt_on_error=1 ${TSAN_OPTIONS:-}" setarch "$(uname -m)" -R \
  ctest --test-dir "$tsan_dir" --output-on-failure -j"$(nproc)" \
  -R '^(PoolTest|PauseTest|JobTest|JobMakersTest|JobRatesTest|RunPlanTest|RunTest)\.'
