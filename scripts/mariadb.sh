# A private MariaDB server, for the tests (scripts/test.sh) and the demo
# (scripts/demo.sh). Source this file, then call
#     start_mariadb DATABASE USER PASSWORD
# It needs the caller's exit_hooks array (functions run when the script ends)
# and adds stop_mariadb to it. The server has its own data directory in a fresh
# temporary directory, a free loopback port chosen now (several checkouts may
# run at once), the one database and one user given, and TLS with a
# self-signed certificate. Afterwards mariadb_port holds its port and
# mariadb_dir its directory (root reaches it through the socket
# $mariadb_dir/sock); stop_mariadb stops it and removes the directory.

start_mariadb() {
  local database=$1 user=$2 password=$3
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
      --pid-file="$mariadb_dir/pid" --log-error="$mariadb_dir/error.log" >"$mariadb_dir/server.out" 2>&1 &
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
    echo "MariaDB did not start:" >&2; cat "$mariadb_dir/server.out" "$mariadb_dir/error.log" >&2; return 1
  fi
  mariadb_port=$port
  mariadb --no-defaults --socket="$mariadb_dir/sock" -uroot <<SQL
DELETE FROM mysql.global_priv WHERE User = '';
CREATE DATABASE $database;
CREATE USER '$user'@'%' IDENTIFIED BY '$password';
GRANT ALL ON *.* TO '$user'@'%';
FLUSH PRIVILEGES;
SQL
  echo "MariaDB server on 127.0.0.1:$port"
}

stop_mariadb() {
  if [ -n "${mariadb_pid:-}" ]; then
    mariadb-admin --no-defaults --socket="$mariadb_dir/sock" -uroot shutdown >/dev/null 2>&1 ||
      kill "$mariadb_pid" 2>/dev/null || true
    wait "$mariadb_pid" 2>/dev/null || true
  fi
  [ -n "${mariadb_dir:-}" ] && rm -rf "$mariadb_dir"
}
