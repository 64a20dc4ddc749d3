// Internal to pkg/orvc: when JSONValues tries the scan of plain records
// (ScanFlatObject) on a value before RapidJSON.
//
// A value the scan leaves costs a second parse. So after one, the next
// kScanPause values that JSONValues parses with RapidJSON's SIMD scanning
// (each parse of a value read on and parsed again counts) go to RapidJSON
// straight away, and the scan is tried again on the value after them: a
// stream of such values pays next to nothing for the scan, a stream of plain
// records with now and then another value loses next to nothing of it.
// Values parsed byte by byte neither try the scan nor count.
//
// A ScanPause is used by one thread at a time.
#pragma once

#include <cstddef>

namespace varndb::orvc::internal {

class ScanPause {
 public:
  // Whether the scan is to be tried on the value at hand.
  bool ScanNow() const { return left_ == 0; }

  // The value at hand goes to RapidJSON: the scan left it, or was not tried.
  void ToRapidJSON() { left_ = left_ == 0 ? kScanPause : left_ - 1; }

 private:
  static constexpr size_t kScanPause = 32;
  size_t left_ = 0;  // values still to go to RapidJSON without a scan
};

}  // namespace varndb::orvc::internal
