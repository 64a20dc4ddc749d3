/*
 * Collects the failures of one download run and renders them as a mail subject and body. Failed
 * jobs are appended one per call. Record errors are grouped per resource name, and each group
 * keeps at most maxKeptErrors texts but counts every error. Subject and Body only read the report,
 * so they may be called in either order once it is filled.
 */
#include "cmd/varndb/report.h"

#include <fmt/format.h>

#include <exception>
#include <iterator>
#include <utility>

#include "varndb/build_config.h"

namespace varndb {

// Example: 27 errors with 25 kept gives 2; up to 25 errors gives 0, as only the count grows past
// the limit.
std::int64_t ResourceErrors::MaxErrorsExceeded() const {
  const auto kept = static_cast<std::int64_t>(maxKeptErrors);
  return errcount_ > kept ? errcount_ - kept : 0;
}

Report NewReport() { return Report(); }

void Report::JobError(std::string_view resource, std::string_view path, const Error& err) {
  JobError(resource, path, err.Text());
}

void Report::JobError(std::string_view resource, std::string_view path, std::string_view err) {
  JobErrors.push_back({std::string(resource), std::string(path), std::string(err)});
}

void Report::ResourceError(std::string_view resource, const Error& err) {
  ResourceError(resource, err.Text());
}

void Report::ResourceError(std::string_view resource, std::string_view err) {
  // Names are compared exactly, so "person" and "Person" get separate entries; appending new names
  // keeps entries in the order of their first error.
  for (auto& entry : ResourceErrors) {
    if (entry.Resource != resource) continue;
    // The count grows on every call, but a text is stored only while fewer than maxKeptErrors are
    // held, so the first 25 texts survive.
    if (entry.Errors.size() < maxKeptErrors) entry.Errors.emplace_back(err);
    ++entry.errcount_;
    return;
  }
  // A new resource starts with its first text kept and a count of 1, so ErrorCount and
  // Errors.size() agree until the limit is passed.
  varndb::ResourceErrors entry;
  entry.Resource = std::string(resource);
  entry.Errors.emplace_back(err);
  entry.errcount_ = 1;
  ResourceErrors.push_back(std::move(entry));
}

void Report::SetStartedAt(const timeutil::Time& t) {
  // The test's start at 07:08:09.5 shows as "2024-03-05 07:08:09".
  StartedAt = t.FormatDate() + " " + t.FormatClock();
}

std::int64_t Report::TotalResourceErrorCount() const {
  std::int64_t total = 0;
  for (const auto& entry : ResourceErrors) total += entry.ErrorCount();
  return total;
}

std::string Report::Subject() const {
  const auto jobs = static_cast<std::int64_t>(JobErrors.size());
  const std::int64_t records = TotalResourceErrorCount();
  const std::string took = timeutil::FormatDuration(Duration);
  // Without any failure the subject ends after the duration; otherwise each non-zero count becomes
  // a phrase, and 2 jobs with 29 records give "2 jobs mislukt en 29 records met ongeldige data".
  if (jobs == 0 && records == 0) return fmt::format("VarnDB download voltooid in {}.", took);
  const std::string a = jobs != 0 ? pluralize(jobs, "job mislukt", "jobs mislukt") : "";
  const std::string b =
      records > 0 ? pluralize(records, "record met ongeldige data", "records met ongeldige data")
                  : "";
  return fmt::format("VarnDB download voltooid in {}. {}.", took, join(a, b, "en"));
}

namespace {

// Appends one line of the body and its line feed.
template <class... Args>
void Line(std::string& out, fmt::format_string<Args...> format, Args&&... args) {
  fmt::format_to(std::back_inserter(out), format, std::forward<Args>(args)...);
  out += '\n';
}

void RenderBody(const Report& r, std::string& out) {
  const ReportConfig& c = r.Config;
  Line(out, "Hierbij het verslag van de volgende VarnDB-download:");
  Line(out, "");
  Line(out, "Omgeving: {}", r.Host);
  Line(out, "Gestart op: {}", r.StartedAt);
  Line(out, "Duur: {}", timeutil::FormatDuration(r.Duration));
  Line(out, "");
  Line(out, "Periode: {} t/m {}", c.Start, c.End);
  // Include and Exclude lines are left out when empty, but the schema-version line is always
  // written, even with an empty value.
  if (!c.Include.empty()) Line(out, "Include: {}", c.Include);
  if (!c.Exclude.empty()) Line(out, "Exclude: {}", c.Exclude);
  Line(out, "Schema version: {}", c.SchemaVersion);
  Line(out, "Threads: {}", c.Threads);
  Line(out, "");
  Line(out, "Totaal aantal jobs: {}", r.TotalJobs);
  Line(out, "");
  Line(out, "{}", separator());
  Line(out, "");
  Line(out, "Aantal jobs mislukt: {}", r.JobErrors.size());
  // Error texts are written as they are, so a text with line feeds continues on lines without the
  // "- " prefix.
  for (const auto& j : r.JobErrors) Line(out, "- {}/{}: {}", j.Resource, j.Path, j.Error);
  Line(out, "");
  Line(out, "{}", separator());
  Line(out, "");
  Line(out, "Aantal records met ongeldige data: {}", r.TotalResourceErrorCount());
  for (const auto& e : r.ResourceErrors)
    Line(out, "- {}: {}", e.Resource, pluralize(e.ErrorCount(), "record", "records"));
  Line(out, "");
  // A second pass lists each resource's kept texts under its name, followed by a note for the
  // errors that were only counted.
  for (const auto& e : r.ResourceErrors) {
    Line(out, "{}:", e.Resource);
    for (const auto& text : e.Errors) Line(out, "- {}", text);
    if (e.MaxErrorsExceeded() > 0)
      Line(out, "- (en nog {} hier niet weergegeven).",
           pluralize(e.MaxErrorsExceeded(), "fout", "fouten"));
    Line(out, "");
  }
  Line(out, "{}", separator());
  Line(out, "");
  Line(out, "Deze mail is automatisch gegenereerd door VarnDB {}.", version());
}

}  // namespace

Result<std::string> Report::Body() const {
  std::string out;
  try {
    RenderBody(*this, out);
  } catch (const std::exception& e) {  // only running out of memory can get here
    return {std::string(), Error::New(e.what())};
  }
  return {std::move(out), {}};
}

std::string pluralize(std::int64_t count, std::string_view singular, std::string_view plural) {
  if (count == 1) return fmt::format("1 {}", singular);
  return fmt::format("{} {}", count, plural);
}

std::string separator() {
  std::string line;
  // Ten copies of the nine-character piece give 90 characters; back to back they read as "----
  // --------" and so on.
  for (int i = 0; i < 10; ++i) line += "---- ----";
  return line;
}

std::string version() { return build::kVersion; }

// With word "en", ("a", "b") gives "a en b", a single set side is returned alone, and two empty
// sides give "".
std::string join(std::string_view first, std::string_view second, std::string_view word) {
  if (!first.empty() && !second.empty()) return fmt::format("{} {} {}", first, word, second);
  return std::string(!first.empty() ? first : second);
}

}  // namespace varndb
