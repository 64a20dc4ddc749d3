// varndb: copies a customer's data out of the export service into a local
// database. Everything but the hand-over of the build's settings lives in
// startup.cc.
#include "cmd/varndb/startup.h"
#include "pkg/sqldb/sqlite3_driver.h"

int main(int argc, char** argv) {
  // Before anything can start SQLite: the setting binds the whole process and
  // is ignored once the engine runs. It spares every insert into a SQLite
  // target a lock around each of the engine's allocations.
  varndb::sqldb::DisableSQLiteMemoryStatistics();
  return varndb::Main(argc, argv, varndb::StartupOptions{});
}
