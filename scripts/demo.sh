#!/usr/bin/env bash
# Shows VarnDB at work on this machine, in one command: a real download from
# the test services (varndb-fakes) into SQLite, or with --mysql into a private
# MariaDB server.
#
#     scripts/demo.sh [--mysql]
#
# Installs what is missing, builds the tool in build-demo/ for services on a
# loopback port (the ordinary build/ stays a production build), starts
# varndb-fakes in demo/, writes demo/varndb.conf and starts the tool twice, as
# an operator would: the first start enrols its client certificate, the second
# downloads every resource. Ends with each table's row count, the run's totals
# and where its log file and database are; exits non-zero when a start did not
# do its part or a table is empty. Each run begins with a fresh demo/.
#
# The port is chosen once and kept in build-demo/; VARNDB_DEMO_PORT=N picks
# another one (the demo build is then rebuilt for it).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

usage() { echo "usage: scripts/demo.sh [--mysql]" >&2; exit 2; }
target=sqlite3
case $# in
  0) ;;
  1) [ "$1" = --mysql ] || usage; target=mysql ;;
  *) usage ;;
esac

# Functions run when the script ends, however it ends (servers to stop).
exit_hooks=()
run_exit_hooks() { local h; for h in "${exit_hooks[@]}"; do "$h" || true; done; }
trap run_exit_hooks EXIT

say() { printf '\n==> %s\n' "$*"; }
die() { printf '\nscripts/demo.sh: %s\n' "$*" >&2; exit 1; }

build_dir=$repo/build-demo
demo_dir=$repo/demo
environment_url=https://demo.varn.example
customer_code=demo

port_taken() { timeout 2 bash -c "exec 3<>/dev/tcp/127.0.0.1/$1" 2>/dev/null; }

# The port the demo build was made for, or else a free one below the range the
# system hands out for outgoing connections and the tests' MariaDB ports.
demo_port() {
  if [ -n "${VARNDB_DEMO_PORT:-}" ]; then
    [[ $VARNDB_DEMO_PORT =~ ^[1-9][0-9]{0,4}$ ]] && [ "$VARNDB_DEMO_PORT" -le 65535 ] ||
      die "VARNDB_DEMO_PORT must be a port number, not \"$VARNDB_DEMO_PORT\""
    echo "$VARNDB_DEMO_PORT"
    return
  fi
  local port
  port=$(sed -n 's/^VARNDB_SERVICE_HOST:STRING=127\.0\.0\.1:\([0-9]*\)$/\1/p' \
    "$build_dir/CMakeCache.txt" 2>/dev/null || true)
  if [ -n "$port" ]; then echo "$port"; return; fi
  local try
  for try in $(seq 1 20); do
    port=$((10000 + RANDOM % 10000))
    port_taken "$port" || break
  done
  echo "$port"
}

port_in_use() {
  die "port $port on 127.0.0.1 is in use (by another scripts/demo.sh, or another program).
Stop that program, or give the demo another port: VARNDB_DEMO_PORT=N scripts/demo.sh"
}

scripts/deps.sh

port=$(demo_port)
port_taken "$port" && port_in_use
say "Building the tool in build-demo/ for services on 127.0.0.1:$port (minutes the first time)"
mkdir -p "$build_dir"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DVARNDB_SERVICE_HOST="127.0.0.1:$port" -DVARNDB_CA_FILE="$demo_dir/ca.crt" \
  >"$build_dir/configure.log" 2>&1 || { cat "$build_dir/configure.log" >&2; die "cmake failed"; }
cmake --build "$build_dir" --target varndb varndb-fakes
varndb=$build_dir/cmd/varndb/varndb
fakes=$build_dir/testing/fakes/varndb-fakes

# The fakes make a new CA at every start, so a certificate of an earlier demo
# would not be trusted: every run starts from an empty demo/.
port_taken "$port" && port_in_use
rm -rf "$demo_dir"
mkdir -p "$demo_dir"

say "Starting the test services (varndb-fakes) on 127.0.0.1:$port"
stop_fakes() {
  kill "$fakes_pid" 2>/dev/null || true
  wait "$fakes_pid" 2>/dev/null || true
}
# The fakes end with this script even when it is killed outright.
setpriv --pdeathsig TERM -- "$fakes" --dir "$demo_dir" --port "$port" \
  --customer "$environment_url=$customer_code" >"$demo_dir/fakes.log" 2>&1 &
fakes_pid=$!
exit_hooks+=(stop_fakes)
for i in $(seq 1 300); do
  grep -q '^port: ' "$demo_dir/fakes.log" && break
  kill -0 "$fakes_pid" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q '^port: ' "$demo_dir/fakes.log"; then
  grep -q 'cannot bind' "$demo_dir/fakes.log" && port_in_use
  cat "$demo_dir/fakes.log" >&2
  kill -0 "$fakes_pid" 2>/dev/null && die "varndb-fakes did not start within 30 s"
  die "varndb-fakes did not start"
fi
echo "Lookup service, certificate authority, export service and its mail relay:" \
  "https://127.0.0.1:$port/ (CA $demo_dir/ca.crt)"

if [ "$target" = mysql ]; then
  say "Starting a private MariaDB server"
  . scripts/mariadb.sh
  mysql_db=varndb_demo mysql_user=varndb mysql_password=$(openssl rand -hex 12)
  start_mariadb "$mysql_db" "$mysql_user" "$mysql_password"
  database_settings="type=mysql
host=127.0.0.1
port=$mariadb_port
username=$mysql_user
password=$mysql_password
database=$mysql_db"
else
  database_settings="type=sqlite3
database=export"
fi

cat >"$demo_dir/varndb.conf" <<CONF
# Demonstratieconfiguratie, geschreven door scripts/demo.sh.
[varndb]
url=$environment_url
start=2024-01-01
end=2024-03-31
email=beheer@demo.varn.example

[database]
$database_settings

[certificate]
name=Demo Beheerder
email=beheer@demo.varn.example
tel=0201234567
CONF
say "Configuration demo/varndb.conf"
sed 's/^password=.*/password=(hidden)/' "$demo_dir/varndb.conf"

# Starts the tool in demo/ as an operator would; its output goes to the
# terminal and into demo/start-N.out. Sets rc.
start_tool() {
  say "Start $1: cd demo && ../build-demo/cmd/varndb/varndb varndb.conf"
  set +e
  (cd "$demo_dir" && "$varndb" varndb.conf) 2>&1 | tee "$demo_dir/start-$1.out"
  rc=${PIPESTATUS[0]}
  set -e
  echo "(exit status $rc)"
}

start_tool 1
if [ "$rc" -ne 1 ] || ! grep -q '^Certificaataanvraag verzonden\.$' "$demo_dir/start-1.out"; then
  die "the first start should have requested a certificate and ended with status 1"
fi
echo "The first start made the key demo/varndb-$customer_code.key and sent a signing request. An operator"
echo "would now open a support ticket with the text above; the demo's certificate authority has"
echo "signed the request already, so the next start fetches the certificate and downloads."

start_tool 2
[ "$rc" -eq 0 ] || die "the download run failed (status $rc); see demo/start-2.out"

shopt -s nullglob
logs=("$demo_dir"/varndb-*.log)
[ ${#logs[@]} -eq 1 ] || die "expected one log file in demo/, found ${#logs[@]}"
log_file=${logs[0]}

# Each table with its row count, "name count" a line, from the database's own
# command-line client.
if [ "$target" = mysql ]; then
  sql() { mariadb --no-defaults --socket="$mariadb_dir/sock" -uroot -N -B "$mysql_db" -e "$1"; }
  tables=$(sql "SELECT table_name FROM information_schema.tables
                WHERE table_schema = DATABASE() ORDER BY table_name")
  count() { sql "SELECT COUNT(*) FROM \`${1//\`/\`\`}\`"; }
  database_text="$mysql_db on the demo's MariaDB server 127.0.0.1:$mariadb_port (removed when the demo ends)"
  client_name=mariadb
else
  db_file=$demo_dir/export.db
  sql() { sqlite3 -batch "$db_file" "$1"; }
  tables=$(sql "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")
  count() { sql "SELECT COUNT(*) FROM \"${1//\"/\"\"}\""; }
  database_text=$db_file
  client_name=sqlite3
fi

say "Summary"
echo "Rows per table (from the $client_name command line):"
empty=() largest= largest_rows=0
while IFS= read -r table; do
  [ -n "$table" ] || continue
  n=$(count "$table")
  printf '  %-16s %8s\n' "$table" "$n"
  [ "$n" -gt 0 ] || empty+=("$table")
  [ "$n" -le "$largest_rows" ] || largest=$table largest_rows=$n
done <<<"$tables"
[ -n "$tables" ] || die "the database holds no tables"
[ ${#empty[@]} -eq 0 ] || die "empty tables: ${empty[*]}"

echo "Totals of the run:"
sed -n -E 's/^[^ ]+ [^ ]+ (Inserted [0-9]+ records|Completed .+ in .+)$/  \1/p' "$log_file"
if grep -q '^Sending email to ' "$demo_dir/start-2.out"; then
  echo "The report went to beheer@demo.varn.example through the export service's mail relay."
fi
if grep -q 'Completed with ' "$log_file"; then
  echo "(The errors are meant: the demo service's \"anomalies\" resource serves values that do not"
  echo "convert, to show how a run reports them. The log file lists each one.)"
fi
echo "Log file: $log_file"
echo "Database: $database_text"
if [ "$target" = sqlite3 ]; then
  echo "Look inside: sqlite3 demo/export.db 'SELECT * FROM $largest LIMIT 5'"
fi

# The services end with this script. Started again they make a new CA, which
# does not know the certificate of this run: the tool then enrols afresh.
echo
echo "To run the tool by hand: the services stop with this script; start them again with"
echo "  ${fakes#"$repo"/} --dir demo --port $port --customer '$environment_url=$customer_code' &"
echo "then, in demo/, remove this run's certificate and start the tool twice, as above"
echo "(the first start requests a new certificate, the second downloads):"
echo "  cd demo && rm -f varndb-$customer_code.crt varndb-$customer_code.key"
echo "  ../${varndb#"$repo"/} varndb.conf"
if [ "$target" = mysql ]; then
  echo "The demo's MariaDB server is removed now; point [database] in demo/varndb.conf at one of your own."
fi
