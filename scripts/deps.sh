#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the benchmarks need.
# Idempotent: the package lists are refreshed only when something is missing.
set -euo pipefail

packages=(
  # toolchain
  g++ cmake ninja-build pkg-config git ca-certificates
  # libraries the tool links
  libcurl4-openssl-dev zlib1g-dev libisal-dev libssl-dev rapidjson-dev libhowardhinnant-date-dev tzdata
  libfmt-dev libspdlog-dev libsqlite3-dev libmariadb-dev unixodbc-dev unixodbc
  # the Unicode data the build makes its case-folding table from
  unicode-data
  # tests
  libgtest-dev libgmock-dev mariadb-server mariadb-client libsqliteodbc odbc-mariadb
  libcpp-httplib-dev
  # benchmarks
  libbenchmark-dev sqlite-utils hyperfine
  # download_bench runs the curl program against the same bodies
  curl
  # the demo (scripts/demo.sh); openssl for its and the tests' server set-up
  sqlite3 openssl
  # fuzzing (libFuzzer with the address and undefined-behaviour sanitizers)
  clang-16 libclang-rt-16-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update
  "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi
