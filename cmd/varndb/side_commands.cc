#include "cmd/varndb/side_commands.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>

#include "pkg/strtext/strtext.h"

namespace varndb {

namespace {

// Whole bytes per second, truncated toward zero; a rate beyond the 64-bit
// range (or no number at all) must not make the conversion undefined.
std::int64_t WholeRate(double speed) {
  if (std::isnan(speed)) return 0;
  if (speed >= 9.2e18) return INT64_MAX;
  if (speed <= -9.2e18) return INT64_MIN;
  return static_cast<std::int64_t>(speed);
}

}  // namespace

// Write failures on out are of no consequence to the commands' results, and
// an ostream reports them through its state only.
Error Speedtest::Run() {
  out_ << fmt::format("Starting download speedtest ({})\n", kSpeedtestSize) << std::flush;
  auto [speed, err] = m_.MeasureDownload(kSpeedtestSize);
  if (err) return err;
  out_ << fmt::format("Download speed: {}/sec\n", strtext::Bytes(WholeRate(speed))) << std::flush;
  return {};
}

Error ListVersions::Run() {
  auto [versions, err] = sv_.SchemaVersions();
  if (err) return err;
  out_ << "Supported versions:\n";
  for (const auto& v : versions)
    out_ << fmt::format("{} (released on {})\n", v.Version, v.ReleasedAt);
  out_ << std::flush;
  return {};
}

std::unique_ptr<Speedtest> NewSpeedtest(MeasureDownloader& m, std::ostream& out) {
  return std::make_unique<Speedtest>(m, out);
}

std::unique_ptr<ListVersions> NewListVersions(SchemaVersioner& sv, std::ostream& out) {
  return std::make_unique<ListVersions>(sv, out);
}

}  // namespace varndb
