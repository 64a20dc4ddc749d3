// varndb: copies a customer's data out of the export service into a local
// database. Everything but the hand-over of the build's settings lives in
// startup.cc.
#include "cmd/varndb/startup.h"

int main(int argc, char** argv) { return varndb::Main(argc, argv, varndb::StartupOptions{}); }
