// Record-stream parser throughput: an in-memory NDJSON stream of a 10-field
// resource (all eight field types) parsed into Objects through the hand-off,
// against a bare JSON SAX pass over the same bytes as the baseline.
//
// Usage: record_parser_bench [records]   (default 1000000)
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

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

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int records = argc > 1 ? std::atoi(argv[1]) : 1000000;
  const std::string data = Stream(records);
  const double mb = static_cast<double>(data.size()) / (1 << 20);
  const Resource resource = BenchResource();
  std::printf("stream: %d records, %.1f MB\n", records, mb);

  constexpr int kRuns = 3;
  double best_baseline = 1e100;
  for (int run = 0; run < kRuns; ++run) {
    const auto start = std::chrono::steady_clock::now();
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
    best_baseline = std::min(best_baseline, Seconds(std::chrono::steady_clock::now() - start));
    if (values != records) return 1;
  }

  double best = 1e100;
  for (int run = 0; run < kRuns; ++run) {
    const auto start = std::chrono::steady_clock::now();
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
    best = std::min(best, Seconds(std::chrono::steady_clock::now() - start));
    if (taken != records || errors != 0) {
      std::fprintf(stderr, "parsed %lld records with %lld errors\n", static_cast<long long>(taken),
                   static_cast<long long>(errors));
      return 1;
    }
  }

  std::printf("baseline_sax_throughput: %.0f MB/s\n", mb / best_baseline);
  std::printf("parse_vs_baseline: %.0f %%\n", 100 * best_baseline / best);
  std::printf("parse_throughput: %.0f MB/s\n", mb / best);
  std::printf("parse_rate: %.0f records/s\n", records / best);
  return 0;
}
