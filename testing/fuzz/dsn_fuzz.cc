// Connection strings and their masked form, for the three dialects: the
// input holds the seven [database] settings (user name, password, database,
// host, port, options, ODBC name) and a time-zone name, separated by NUL
// bytes.
//
// The masked form of a connection string must not depend on the password:
// built with the input's password or with another one, it reads the same,
// so it never shows the password or any part of it. SQLite's string holds no
// password and is its own masked form.
#include <cstdint>
#include <optional>
#include <string>

#include "cmd/varndb/database.h"
#include "pkg/timeutil/time.h"
#include "testing/fuzz/fuzz.h"

namespace varndb::fuzz {
namespace {

void checkDialect(const char* name, const Database& db, const DatabaseConfig& cfg,
                  const std::optional<timeutil::Zone>& zone) {
  const std::string dsn = db.BuildDSN(cfg, zone);
  const std::string masked = db.SanitizeDSN(dsn);
  if (cfg.Password.empty()) return;
  DatabaseConfig other = cfg;
  other.Password = "other";
  const std::string otherMasked = db.SanitizeDSN(db.BuildDSN(other, zone));
  FUZZ_CHECK(masked == otherMasked, std::string(name) + ": the masked form shows the password: \"" + masked +
                                        "\" against \"" + otherMasked + "\"");
}

}  // namespace
}  // namespace varndb::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varndb;
  std::vector<std::string> parts = fuzz::SplitParts(fuzz::AsText(data, size), 8);
  parts.resize(8);
  const DatabaseConfig cfg{parts[0], parts[1], parts[2], parts[3], parts[4], parts[5], parts[6]};
  std::optional<timeutil::Zone> zone;
  if (!parts[7].empty()) {
    auto [z, err] = timeutil::LoadZone(parts[7]);
    if (!err) zone = z;
  }

  fuzz::checkDialect("mysql", mysql(), cfg, zone);
  fuzz::checkDialect("mssql", mssql(), cfg, zone);
  const sqlite3 lite;
  const std::string dsn = lite.BuildDSN(cfg, zone);
  FUZZ_CHECK(lite.SanitizeDSN(dsn) == dsn, "sqlite3: the masked form differs from the string");
  DatabaseConfig other = cfg;
  other.Password = "other";
  FUZZ_CHECK(lite.BuildDSN(other, zone) == dsn, "sqlite3: the string depends on the password");
  return 0;
}
