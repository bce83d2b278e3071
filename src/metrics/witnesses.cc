/*
 * Keeps one process-wide list of witnesses and renders it as Prometheus gauges. SetWitnesses swaps
 * in a whole new list and WitnessText formats the current one, both under the table's mutex, so a
 * scrape sees one list entire and never a mix of two.
 */
#include "metrics/witnesses.h"

#include <utility>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace pm::metrics {
namespace {

struct Table {
  Mutex mu;
  std::vector<WitnessShown> witnesses GUARDED_BY(mu);
};

Table& Shown() {
  static Table* const table = new Table;  // never destroyed: read until exit
  return *table;
}

// A label value in the text format: backslash, quote and newline escaped.
std::string Label(const std::string& v) {
  std::string out;
  for (const char c : v) {
    if (c == '\\' || c == '"') out += '\\';
    // A quote becomes \" through the line above, and a newline becomes a backslash and an n, since
    // a raw one would end the sample's line.
    out += c == '\n' ? std::string("\\n") : std::string(1, c);
  }
  return out;
}

}  // namespace

void SetWitnesses(std::vector<WitnessShown> witnesses) {
  Table& t = Shown();
  MutexLock lock(t.mu);
  // A witness absent from the new list is no longer shown.
  t.witnesses = std::move(witnesses);
}

std::string WitnessText() {
  Table& t = Shown();
  MutexLock lock(t.mu);
  if (t.witnesses.empty()) return {};
  // The lambdas below capture nothing, so they convert to plain function pointers and the table
  // can be constexpr.
  struct Family {
    const char* name;
    const char* help;
    std::string (*value)(const WitnessShown&);
  };
  static constexpr Family kFamilies[] = {
      {"pm_log_witness_alarm", "Whether an alarm of the witness stands (it refused our history or key)",
       [](const WitnessShown& w) { return std::string(w.alarm ? "1" : "0"); }},
      {"pm_log_witness_cosigned_size", "The log size the witness last cosigned (-1: none yet)",
       [](const WitnessShown& w) { return w.size ? std::to_string(*w.size) : std::string("-1"); }},
      {"pm_log_witness_cosigned_timestamp_seconds",
       "The time of the witness's last cosignature held, in POSIX seconds (0: none)",
       [](const WitnessShown& w) { return std::to_string(w.timestamp); }},
  };
  std::string out;
  for (const Family& f : kFamilies) {
    out += std::string("# HELP ") + f.name + " " + f.help + "\n# TYPE " + f.name + " gauge\n";
    // Families are the outer loop because the text format wants the samples of a metric in one
    // group under its HELP and TYPE lines.
    for (const WitnessShown& w : t.witnesses) {
      out += std::string(f.name) + "{witness=\"" + Label(w.name) + "\"} " + f.value(w) + "\n";
    }
  }
  return out;
}

}  // namespace pm::metrics
