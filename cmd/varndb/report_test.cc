/*
 * Checks the report's mail subject and body against complete expected texts, and the limit on kept
 * record errors. Finished builds the report a run leaves behind without failures; the body tests
 * start from it and change only what they test. Table tests cover the kept-error limit around 25
 * and the subject's combinations of counts.
 */
#include "cmd/varndb/report.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace varndb {
namespace {

using namespace std::chrono_literals;

// Ten copies of "---- ----" back to back, 90 characters, which separator must reproduce.
const std::string kSep(
    "---- -------- -------- -------- -------- -------- -------- -------- -------- -------- ----");

// A report as the run leaves it, without failed jobs or record errors.
Report Finished() {
  Report r = NewReport();
  r.Host = "klant.example";
  // The start lies half a second past 07:08:09 in a zone one hour ahead; the body must show that
  // zone's clock without the fraction.
  r.SetStartedAt(
      timeutil::Time::Date(2024, 3, 5, 7, 8, 9, 500000000, timeutil::Zone::Fixed("CET", 3600)));
  r.Duration = 1h + 2min + 3s;
  r.TotalJobs = 12;
  r.RecordsCreated = 1000;
  // Fields in declaration order: Start, End, Include, Exclude, SchemaVersion, Threads.
  r.Config = {"2023-01-01", "2024-03-04", "persons, Employee", "logs", "2.1", 3};
  return r;
}

TEST(ReportTest, BodyWithoutErrors) {
  Report r = Finished();
  // Clearing these shows that the Include and Exclude lines vanish while "Schema version:" stays
  // with an empty value; a zero duration prints as "0s".
  r.Config.Include = "";
  r.Config.Exclude = "";
  r.Config.SchemaVersion = "";
  r.Duration = 0s;
  auto [body, err] = r.Body();
  ASSERT_FALSE(err);
  EXPECT_EQ(body,
            "Hierbij het verslag van de volgende VarnDB-download:\n"
            "\n"
            "Omgeving: klant.example\n"
            "Gestart op: 2024-03-05 07:08:09\n"
            "Duur: 0s\n"
            "\n"
            "Periode: 2023-01-01 t/m 2024-03-04\n"
            "Schema version: \n"
            "Threads: 3\n"
            "\n"
            "Totaal aantal jobs: 12\n"
            "\n" +
                kSep +
                "\n"
                "\n"
                "Aantal jobs mislukt: 0\n"
                "\n" +
                kSep +
                "\n"
                "\n"
                "Aantal records met ongeldige data: 0\n"
                "\n" +
                kSep +
                "\n"
                "\n"
                "Deze mail is automatisch gegenereerd door VarnDB 4.7.5.\n");
  EXPECT_EQ(r.Subject(), "VarnDB download voltooid in 0s.");
}

TEST(ReportTest, BodyWithJobAndRecordErrors) {
  Report r = Finished();
  r.JobError("person", "100...50", Error::New("invalid HTTP response: 500 for url x"));
  r.JobError("log", "2024-01-01...2024-01-07", "first line\nsecond line");
  // Two resources interleaved, and a name that differs only in case.
  r.ResourceError("person", Error::New("p1"));
  r.ResourceError("employee", "e1");
  r.ResourceError("person", "p2\nmore");
  r.ResourceError("Person", "P1");
  // person ends with p1, p2 and p3 to p27, 27 errors: 25 texts kept and 2 only counted. With
  // employee and Person at 1 each, the total is 29.
  for (int i = 3; i <= 27; ++i) r.ResourceError("person", "p" + std::to_string(i));

  std::string kept;
  // After p1 and p2, the kept texts run from p3 to p25, the 25th kept text.
  for (int i = 3; i <= 25; ++i) kept += "- p" + std::to_string(i) + "\n";
  auto [body, err] = r.Body();
  ASSERT_FALSE(err);
  // The second job error and p2 contain line feeds, which appear verbatim, without "- " on the
  // continued line.
  EXPECT_EQ(body,
            "Hierbij het verslag van de volgende VarnDB-download:\n"
            "\n"
            "Omgeving: klant.example\n"
            "Gestart op: 2024-03-05 07:08:09\n"
            "Duur: 1h2m3s\n"
            "\n"
            "Periode: 2023-01-01 t/m 2024-03-04\n"
            "Include: persons, Employee\n"
            "Exclude: logs\n"
            "Schema version: 2.1\n"
            "Threads: 3\n"
            "\n"
            "Totaal aantal jobs: 12\n"
            "\n" +
                kSep +
                "\n"
                "\n"
                "Aantal jobs mislukt: 2\n"
                "- person/100...50: invalid HTTP response: 500 for url x\n"
                "- log/2024-01-01...2024-01-07: first line\n"
                "second line\n"
                "\n" +
                kSep +
                "\n"
                "\n"
                "Aantal records met ongeldige data: 29\n"
                "- person: 27 records\n"
                "- employee: 1 record\n"
                "- Person: 1 record\n"
                "\n"
                "person:\n"
                "- p1\n"
                "- p2\n"
                "more\n" +
                kept +
                "- (en nog 2 fouten hier niet weergegeven).\n"
                "\n"
                "employee:\n"
                "- e1\n"
                "\n"
                "Person:\n"
                "- P1\n"
                "\n" +
                kSep +
                "\n"
                "\n"
                "Deze mail is automatisch gegenereerd door VarnDB 4.7.5.\n");
  // Both counts are non-zero, so the subject joins the two phrases with "en".
  EXPECT_EQ(r.Subject(),
            "VarnDB download voltooid in 1h2m3s. 2 jobs mislukt en 29 records met ongeldige data.");
}

TEST(ReportTest, KeptErrorsAtTheLimit) {
  // Each case gives the errors one resource receives, the texts that must be kept, the errors only
  // counted, and the note the body must then carry.
  struct {
    int errors;
    size_t kept;
    std::int64_t exceeded;
    const char* note;  // line 25c, or "" when absent
  } cases[] = {
      {1, 1, 0, ""},
      {25, 25, 0, ""},
      {26, 25, 1, "- (en nog 1 fout hier niet weergegeven).\n"},
      {27, 25, 2, "- (en nog 2 fouten hier niet weergegeven).\n"},
  };
  for (const auto& c : cases) {
    Report r = NewReport();
    for (int i = 1; i <= c.errors; ++i) r.ResourceError("item", "e" + std::to_string(i));
    ASSERT_EQ(r.ResourceErrors.size(), 1u);
    const auto& entry = r.ResourceErrors[0];
    EXPECT_EQ(entry.Errors.size(), c.kept) << c.errors;
    // The last kept text being e<kept> shows that texts past the limit are dropped, not earlier
    // ones.
    EXPECT_EQ(entry.Errors.back(), "e" + std::to_string(c.kept)) << c.errors;
    EXPECT_EQ(entry.ErrorCount(), c.errors);
    EXPECT_EQ(entry.MaxErrorsExceeded(), c.exceeded);
    EXPECT_EQ(r.TotalResourceErrorCount(), c.errors);
    auto [body, err] = r.Body();
    ASSERT_FALSE(err);
    const std::string count = pluralize(c.errors, "record", "records");
    // With a single resource, the summary line is followed directly by a blank line and that
    // resource's section.
    EXPECT_NE(body.find("Aantal records met ongeldige data: " + std::to_string(c.errors) +
                        "\n- item: " + count + "\n\nitem:\n"),
              std::string::npos)
        << c.errors;
    // The last kept text, then the note if any, then the blank line and the closing separator.
    const std::string tail = "- e" + std::to_string(c.kept) + "\n" + c.note + "\n" + kSep;
    EXPECT_NE(body.find(tail), std::string::npos) << c.errors;
  }
}

// 26h3min prints as "26h3m0s": hours are not folded into days, and a zero seconds part is still
// written.
TEST(ReportTest, Subject) {
  struct {
    int jobs;
    int records;
    timeutil::Duration took;
    const char* want;
  } cases[] = {
      {0, 0, 1h + 2min + 3s, "VarnDB download voltooid in 1h2m3s."},
      {1, 0, 1h + 2min + 3s, "VarnDB download voltooid in 1h2m3s. 1 job mislukt."},
      {3, 0, 59s, "VarnDB download voltooid in 59s. 3 jobs mislukt."},
      {0, 1, 1min, "VarnDB download voltooid in 1m0s. 1 record met ongeldige data."},
      {2, 1, 1h + 2min + 3s,
       "VarnDB download voltooid in 1h2m3s. 2 jobs mislukt en 1 record met ongeldige data."},
      {2, 5, 26h + 3min,
       "VarnDB download voltooid in 26h3m0s. 2 jobs mislukt en 5 records met ongeldige data."},
      {0, 30, 1h + 5s, "VarnDB download voltooid in 1h0m5s. 30 records met ongeldige data."},
  };
  for (const auto& c : cases) {
    Report r = NewReport();
    r.Duration = c.took;
    for (int i = 0; i < c.jobs; ++i) r.JobError("a", "data", "x");
    // Records alternate between resources a and b, so the subject's count must add up both
    // entries.
    for (int i = 0; i < c.records; ++i) r.ResourceError(i % 2 ? "a" : "b", "x");
    EXPECT_EQ(r.Subject(), c.want);
  }
}

TEST(ReportTest, Helpers) {
  EXPECT_EQ(pluralize(1, "record", "records"), "1 record");
  // A count of 0 takes the plural, as only 1 selects the singular.
  EXPECT_EQ(pluralize(0, "record", "records"), "0 records");
  EXPECT_EQ(pluralize(2, "fout", "fouten"), "2 fouten");
  EXPECT_EQ(separator().size(), 90u);
  EXPECT_EQ(separator(), kSep);
  EXPECT_EQ(version(), "4.7.5");
  EXPECT_EQ(join("a", "b", "en"), "a en b");
  EXPECT_EQ(join("", "b", "en"), "b");
  EXPECT_EQ(join("a", "", "en"), "a");
  EXPECT_EQ(join("", "", "en"), "");
}

}  // namespace
}  // namespace varndb
