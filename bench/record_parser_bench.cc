// Record-stream parser throughput: an in-memory NDJSON stream of a 10-field
// resource (all eight field types) parsed into Objects through the hand-off,
// against a bare RapidJSON SAX pass over the same bytes, through the same
// stream type and with the same flags, that does nothing with its events.
// (The parser reads plain records with a scan of its own and leaves the rest
// to RapidJSON; half of the stream's notes hold escapes.)
// The two alternate round by round; figures are medians over the rounds, in
// CPU time of the process (the parser runs on a thread of its own, so this
// counts the parser's thread and the consumer's, hand-off included) with the
// wall-clock ones beside them, and the headline ratio (printed last) is the
// median of the rounds' own ratios.
// MB is 10^6 bytes.
//
// Usage: record_parser_bench [records [rounds]]   (default 1000000 and 9)
#include <rapidjson/reader.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/timing.h"
#include "pkg/io/reader.h"
#include "pkg/orvc/record_parser.h"

namespace {

using varndb::orvc::Field;
using varndb::orvc::Object;
using varndb::orvc::Resource;
using varndb::bench::Median;
using varndb::bench::ProcessCPUNow;
using varndb::bench::ThreadCPUNow;
using varndb::bench::WallNow;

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

// What one pass took. CPU time (of the process) is what the cores spent on
// it, whatever else the busy machine ran.
struct Times {
  double wall = 0;
  double cpu = 0;
  double calling = 0;  // the calling thread's share of cpu
};

template <class F>
Times Measure(F&& pass) {
  const double wall = WallNow();
  const double cpu = ProcessCPUNow();
  const double calling = ThreadCPUNow();
  pass();
  return {WallNow() - wall, ProcessCPUNow() - cpu, ThreadCPUNow() - calling};
}

constexpr unsigned kFlags = rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseStopWhenDoneFlag |
                            rapidjson::kParseIterativeFlag;

// The baseline: one bare SAX pass over the stream with the parser's flags and
// the stream type the parser reads (RapidJSON's string stream, with its SIMD
// scanning), doing nothing with the events. Returns the number of values.
int BareSAX(const std::string& data) {
  rapidjson::StringStream ss(data.c_str());
  rapidjson::Reader reader;
  NullHandler handler;
  int values = 0;
  for (;;) {
    rapidjson::SkipWhitespace(ss);
    if (ss.Peek() == '\0') return values;
    if (reader.Parse<kFlags>(ss, handler).IsError()) return -1;
    ++values;
  }
}

// The contender: the record parser over the same bytes, every record taken.
// Returns the number of records, or -1 on an error.
std::int64_t ParseRecords(const std::string& data, const Resource& resource) {
  varndb::io::MemoryReader reader(data);
  auto result = varndb::orvc::ParseObjectStream(reader, {}, resource);
  std::int64_t taken = 0, errors = 0;
  for (Object& obj : result.Objects()) {
    ++taken;
    errors += static_cast<std::int64_t>(obj.Errors.size());
  }
  if (varndb::Error err = result.Wait()) {
    std::fprintf(stderr, "parse failed: %s\n", err.Text().c_str());
    return -1;
  }
  if (errors != 0) {
    std::fprintf(stderr, "%lld conversion errors\n", static_cast<long long>(errors));
    return -1;
  }
  return taken;
}

}  // namespace

int main(int argc, char** argv) {
  const int records = argc > 1 ? std::atoi(argv[1]) : 1000000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 9;
  const std::string data = Stream(records);
  const double mb = static_cast<double>(data.size()) / 1e6;
  const Resource resource = BenchResource();
  std::printf("stream: %d records, %.1f MB (10^6 bytes), %d rounds\n", records, mb, rounds);

  // The two contenders take turns round by round, and which goes first
  // alternates too, so that a slower or busier stretch of the machine falls
  // on both alike.
  std::vector<double> ratios, bare_cpu, parse_cpu, bare_wall, parse_wall, parse_calling;
  for (int round = 0; round < rounds; ++round) {
    Times bare, parse;
    bool ok = true;
    auto run_bare = [&] { bare = Measure([&] { ok = ok && BareSAX(data) == records; }); };
    auto run_parse = [&] { parse = Measure([&] { ok = ok && ParseRecords(data, resource) == records; }); };
    if (round % 2 == 0) {
      run_bare();
      run_parse();
    } else {
      run_parse();
      run_bare();
    }
    if (!ok) {
      std::fprintf(stderr, "a pass did not see %d records\n", records);
      return 1;
    }
    ratios.push_back(bare.cpu / parse.cpu);
    bare_cpu.push_back(bare.cpu);
    parse_cpu.push_back(parse.cpu);
    parse_calling.push_back(parse.calling / parse.cpu);
    bare_wall.push_back(bare.wall);
    parse_wall.push_back(parse.wall);
  }

  // Throughputs are medians over the rounds; the ratio is the median of the
  // rounds' own ratios (CPU time of the process), not a ratio of medians.
  std::printf("bare_sax_throughput_wall: %.0f MB/s\n", mb / Median(bare_wall));
  std::printf("parse_throughput_wall: %.0f MB/s\n", mb / Median(parse_wall));
  std::printf("bare_sax_throughput: %.0f MB/s\n", mb / Median(bare_cpu));
  std::printf("parse_throughput: %.0f MB/s\n", mb / Median(parse_cpu));
  std::printf("parse_rate: %.0f records/s\n", records / Median(parse_cpu));
  // How much of the parse's CPU time the consumer's thread spent (taking
  // the batches); the rest is the parser's thread.
  std::printf("parse_consumer_thread_share: %.1f %%\n", 100 * Median(parse_calling));
  std::printf("ratio_to_bare_sax: %.3f\n", Median(ratios));
  return 0;
}
