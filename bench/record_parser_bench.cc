// Record-stream parser throughput: an in-memory NDJSON stream of a 10-field
// resource (all eight field types) parsed into Objects through the hand-off,
// against a bare JSON SAX pass over the same bytes as the baseline. Each
// figure is the best of five runs; the headline figures are per core (the
// thread's CPU time), the wall-clock ones come first.
//
// Usage: record_parser_bench [records]   (default 1000000)
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <ctime>

#include "pkg/io/reader.h"
#include "pkg/orvc/record_parser.h"

namespace {

using varndb::orvc::Field;
using varndb::orvc::Object;
using varndb::orvc::Resource;

Resource BenchResource() {
  Resource r;
  r.Name = "order";
  r.Table = "orders";
  r.Plural = "orders";
  r.Fields = {{"id", "long"},          {"customer", "string"},  {"paid", "boolean"},
              {"createdAt", "datetime"}, {"deliveryDate", "datetime"}, {"slot", "time"},
              {"amount", "double"},      {"quantity", "integer"}, {"note", "text"},
              {"status", "string"}};
  r.KeyFields = {"id"};
  return r;
}

// A small deterministic generator, so every run parses the same bytes.
struct Rng {
  std::uint64_t s = 0x9E3779B97F4A7C15ULL;
  std::uint64_t Next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  int Below(int n) { return static_cast<int>(Next() % static_cast<std::uint64_t>(n)); }
};

std::string Stream(int records) {
  static const char* kNames[] = {"Jansen Bouw B.V.", "De Vries & Zonen", "Bakker Logistiek",
                                 "Müller GmbH", "Visser Installatietechniek", "Smit"};
  static const char* kNotes[] = {
      "Levering aan de achterzijde, bel bij aankomst.",
      "",
      "Factuur per e-mail sturen naar de administratie; referentie \\\"PO-2291\\\" vermelden.",
      "Klant wil graag een afspraak tussen 9 en 12 uur.\\nGraag bevestigen."};
  static const char* kStatus[] = {"open", "shipped", "delivered", "cancelled"};
  Rng rng;
  std::string out;
  out.reserve(static_cast<size_t>(records) * 330);
  char buf[1024];
  for (int i = 0; i < records; ++i) {
    const int n = std::snprintf(
        buf, sizeof buf,
        "{\"id\":%d,\"customer\":\"%s\",\"paid\":%s,\"createdAt\":\"2024-%02d-%02dT%02d:%02d:%02d.%03d+01:00\","
        "\"deliveryDate\":\"2024-%02d-%02d\",\"slot\":\"%02d:%02d:00\",\"amount\":%d.%02d,"
        "\"quantity\":%d,\"note\":\"%s\",\"status\":\"%s\"}\n",
        1000000 + i, kNames[rng.Below(6)], rng.Below(2) ? "true" : "false", 1 + rng.Below(12),
        1 + rng.Below(28), rng.Below(24), rng.Below(60), rng.Below(60), rng.Below(1000),
        1 + rng.Below(12), 1 + rng.Below(28), 8 + rng.Below(10), rng.Below(4) * 15,
        rng.Below(100000), rng.Below(100), 1 + rng.Below(500), kNotes[rng.Below(4)],
        kStatus[rng.Below(4)]);
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// The baseline's handler: accepts every event and does nothing with it.
struct NullHandler : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, NullHandler> {
  bool Default() { return true; }
};

// Wall-clock and on-core (this thread's CPU) time. The machine may be busy
// with other work; the thread's CPU time is what one core spent on the parse.
struct Stopwatch {
  std::chrono::steady_clock::time_point wall = std::chrono::steady_clock::now();
  double cpu = CPUSeconds();

  static double CPUSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  }
  // Keeps the best (smallest) times of several runs.
  void Stop(double& best_wall, double& best_cpu) const {
    best_wall = std::min(best_wall, std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count());
    best_cpu = std::min(best_cpu, CPUSeconds() - cpu);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int records = argc > 1 ? std::atoi(argv[1]) : 1000000;
  const std::string data = Stream(records);
  const double mb = static_cast<double>(data.size()) / (1 << 20);
  const Resource resource = BenchResource();
  std::printf("stream: %d records, %.1f MB\n", records, mb);

  constexpr int kRuns = 5;
  double baseline_wall = 1e100, baseline_cpu = 1e100;
  for (int run = 0; run < kRuns; ++run) {
    const Stopwatch watch;
    rapidjson::MemoryStream ms(data.data(), data.size());
    rapidjson::Reader reader;
    NullHandler handler;
    int values = 0;
    constexpr unsigned kFlags = rapidjson::kParseNumbersAsStringsFlag |
                                rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseIterativeFlag;
    for (;;) {
      rapidjson::SkipWhitespace(ms);
      if (ms.Peek() == '\0') break;
      if (reader.Parse<kFlags>(ms, handler).IsError()) {
        std::fprintf(stderr, "baseline parse failed\n");
        return 1;
      }
      ++values;
    }
    watch.Stop(baseline_wall, baseline_cpu);
    if (values != records) return 1;
  }

  double parse_wall = 1e100, parse_cpu = 1e100;
  for (int run = 0; run < kRuns; ++run) {
    const Stopwatch watch;
    varndb::io::MemoryReader reader(data);
    auto result = varndb::orvc::ParseObjectStream(reader, {}, resource);
    std::int64_t taken = 0, errors = 0;
    for (Object& obj : result.Objects()) {
      ++taken;
      errors += static_cast<std::int64_t>(obj.Errors.size());
    }
    if (varndb::Error err = result.Wait()) {
      std::fprintf(stderr, "parse failed: %s\n", err.Text().c_str());
      return 1;
    }
    watch.Stop(parse_wall, parse_cpu);
    if (taken != records || errors != 0) {
      std::fprintf(stderr, "parsed %lld records with %lld errors\n", static_cast<long long>(taken),
                   static_cast<long long>(errors));
      return 1;
    }
  }

  std::printf("baseline_sax_throughput_wall: %.0f MB/s\n", mb / baseline_wall);
  std::printf("parse_throughput_wall: %.0f MB/s\n", mb / parse_wall);
  std::printf("baseline_sax_throughput: %.0f MB/s\n", mb / baseline_cpu);
  std::printf("parse_vs_baseline: %.0f %%\n", 100 * baseline_cpu / parse_cpu);
  std::printf("parse_throughput: %.0f MB/s\n", mb / parse_cpu);
  std::printf("parse_rate: %.0f records/s\n", records / parse_cpu);
  return 0;
}
