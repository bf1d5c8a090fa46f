/*
 * Collects the statistics that filters offer and turns them into readiness answers, a status text
 * and Prometheus text. ReadFilterFigures comes first: it asks the filters for their records and
 * limits the array counts in them, which the loops further down rely on. The other functions only
 * read the resulting vector. For Prometheus, FamilyWriter runs through all filters within one
 * family before the next family starts, and the fields of version 2 are written only from records
 * that have them.
 */
#include "host/common/filter_figures.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string_view>

namespace {

// A text of the filter's record: NUL-terminated within its array, or cut there.
std::string FieldText(const char* sz, size_t cbMax) { return std::string(sz, strnlen(sz, cbMax)); }

// A label value: backslash, quote and line breaks escaped as the text format wants.
std::string LabelValue(std::string_view text) {
  // Works byte by byte, so other characters, including multi-byte ones, pass unchanged. The text
  // C:\a"b comes out as C:\\a\"b.
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Nine significant digits without trailing zeros: 0.25 stays "0.25" and 1.5 stays "1.5", which
// keeps bucket bounds short and the same from one read to the next. The longest result, with sign
// and exponent, fits the buffer.
std::string Number(double d) {
  char sz[40];
  snprintf(sz, sizeof sz, "%.9g", d);
  return sz;
}

// Writes one family: its help and type once, then a sample for each filter.
class FamilyWriter {
 public:
  // Keeps references only: the output string and the figures must outlive the writer.
  FamilyWriter(std::string& out, const std::vector<FilterFigures>& figures)
      : out_(out), figures_(figures) {}

  // Calls samples once for each filter's record, with filterLabel_ set for that filter beforehand.
  // The callback writes through Sample, which adds the label, so it need not know which filter it
  // is working for. The name given here and the one given to Sample must agree, or the samples
  // would not belong to the header above them.
  template <typename Fn>
  void Family(std::string_view name, std::string_view type, std::string_view help, Fn samples) {
    out_ += "# HELP ";
    out_ += name;
    out_ += ' ';
    out_ += help;
    out_ += "\n# TYPE ";
    out_ += name;
    out_ += ' ';
    out_ += type;
    out_ += '\n';
    // The text format wants all samples of a family in one group under its header, hence the loop
    // over filters inside the family.
    for (size_t i = 0; i < figures_.size(); ++i) {
      // The first filter's samples carry no filter label, so with a single filter the series stay
      // plain. Later ones get the file name without its directory: a second filter at
      // /opt/f/scan.so is labelled filter="scan.so". The index counts the filters that gave
      // figures, not all that are loaded.
      filterLabel_ =
          i == 0 ? ""
                 : "filter=\"" +
                       LabelValue(std::filesystem::path(figures_[i].szPath).filename().string()) +
                       "\"";
      samples(figures_[i].statistics);
    }
  }
  // One sample; labels without braces ("" for none).
  void Sample(std::string_view name, const std::string& labels, const std::string& value) {
    out_ += name;
    std::string all = filterLabel_;
    // The comma is needed only when both parts are there: filter="scan.so" and verdict="clean"
    // give {filter="scan.so",verdict="clean"}. With neither, the braces are left out too.
    if (!labels.empty()) all += (all.empty() ? "" : ",") + labels;
    if (!all.empty()) out_ += "{" + all + "}";
    out_ += ' ';
    out_ += value;
    out_ += '\n';
  }
  // For counts without labels of their own. It writes the whole integer, whereas Number would
  // round one of more than nine digits.
  void Sample(std::string_view name, uint64_t value) { Sample(name, "", std::to_string(value)); }

 private:
  std::string& out_;
  const std::vector<FilterFigures>& figures_;
  // Set by Family before each callback and read by Sample; empty for the first filter.
  std::string filterLabel_;
};

// Both tests are needed before a version 2 field is read: the version says the filter knows the
// fields, the size that its record reaches to their end. Higher versions pass as well.
bool HasVersion2(const TORVANE_STATISTICS& s) {
  return s.dwVersion >= 2 && s.cbSize >= sizeof(TORVANE_STATISTICS);
}

}  // namespace

// The result follows the filters' order but can be shorter, since filters without the function, or
// whose call fails, are left out. An empty result is therefore possible and not an error.
std::vector<FilterFigures> ReadFilterFigures(const std::vector<FilterModule>& filters) {
  std::vector<FilterFigures> figures;
  for (const FilterModule& filter : filters) {
    if (filter.pfnGetStatistics == nullptr) continue;
    FilterFigures one{filter.szPath, {}};
    // Tells the filter the size of the record before it fills it in. HasVersion2 reads the field
    // again after the call, as the filter left it.
    one.statistics.cbSize = sizeof one.statistics;
    if (!filter.pfnGetStatistics(&one.statistics)) continue;
    // The counts come from the filter and later serve as loop bounds over fixed arrays in the
    // record. Limiting them here, once, keeps those loops within the arrays.
    one.statistics.dwFailureReasons =
        std::min(one.statistics.dwFailureReasons, TORVANE_MAX_FAILURE_REASONS);
    one.statistics.dwScanTimeBuckets =
        std::min(one.statistics.dwScanTimeBuckets, TORVANE_MAX_SCAN_TIME_BUCKETS);
    // Zero for an older record, so that a loop over the servers does nothing there.
    one.statistics.dwClamdServers =
        HasVersion2(one.statistics)
            ? std::min(one.statistics.dwClamdServers, TORVANE_MAX_CLAMD_SERVERS)
            : 0;
    figures.push_back(std::move(one));
  }
  return figures;
}

// True for an empty vector: with no filter giving figures there is nothing to wait for.
bool FiguresReady(const std::vector<FilterFigures>& figures) {
  for (const FilterFigures& f : figures)
    if (!f.statistics.fEngineReady) return false;
  return true;
}

// Stricter than FiguresReady: a filter must be ready and healthy as well. Also true for an empty
// vector.
bool FiguresHealthy(const std::vector<FilterFigures>& figures) {
  for (const FilterFigures& f : figures)
    if (!f.statistics.fEngineReady || !f.statistics.fHealthy) return false;
  return true;
}

// One part for each filter, joined with "; ", so the text is empty when there are no figures.
std::string FiguresStatus(const std::vector<FilterFigures>& figures) {
  std::string text;
  for (const FilterFigures& f : figures) {
    const TORVANE_STATISTICS& s = f.statistics;
    if (!text.empty()) text += "; ";
    char sz[256];
    if (s.dwScanMode == TORVANE_SCAN_MODE_LIBRARY) {
      if (!s.fEngineReady) {
        // No failure so far means the first load is still under way; otherwise the number of
        // failed loads in a row is given. The continue also skips the remark on failing reloads,
        // as there is no loaded engine to reload.
        text += s.dwLoadFailuresInARow == 0
                    ? "ClamAV engine loading"
                    : "ClamAV engine not loaded, " + std::to_string(s.dwLoadFailuresInARow) +
                          " loads failed";
        continue;
      }
      // The temporary from FieldText lives until the end of this statement, so its c_str() stays
      // valid for the call. A text longer than the buffer is cut.
      snprintf(sz, sizeof sz, "ClamAV engine %s, %" PRIu64 " signatures (main %d, daily %d)",
               FieldText(s.szEngineVersion, sizeof s.szEngineVersion).c_str(),
               s.ullEngineSignatures, s.iMainVersion, s.iDailyVersion);
    } else {
      snprintf(sz, sizeof sz, "ClamAV %s, command-line mode",
               FieldText(s.szEngineVersion, sizeof s.szEngineVersion).c_str());
    }
    text += sz;
    if (!s.fHealthy) text += ", reloads failing";
  }
  return text;
}

// Appends to out, so it can follow other metrics in the same text. Each family is one call of
// FamilyWriter::Family with a callback that writes one filter's samples.
void AppendFiguresPrometheusText(std::string& out, const std::vector<FilterFigures>& figures) {
  // Without figures not even the headers are written.
  if (figures.empty()) return;
  FamilyWriter w(out, figures);
  using S = TORVANE_STATISTICS;
  w.Family(
      "torvane_scans_total", "counter", "Scans by verdict; failed: not scanned.", [&](const S& s) {
        w.Sample("torvane_scans_total", "verdict=\"clean\"", std::to_string(s.ullScansClean));
        w.Sample("torvane_scans_total", "verdict=\"infected\"", std::to_string(s.ullScansInfected));
        w.Sample("torvane_scans_total", "verdict=\"failed\"", std::to_string(s.ullScansFailed));
      });
  w.Family("torvane_scan_failures_total", "counter",
           "Responses to be scanned that went unscanned, by reason.", [&](const S& s) {
             // The reason names come from the filter's record, so they are cut at their array's
             // end and escaped before they become label values.
             for (DWORD i = 0; i < s.dwFailureReasons; ++i) {
               const TORVANE_NAMED_COUNT& c = s.rgFailures[i];
               w.Sample("torvane_scan_failures_total",
                        "reason=\"" + LabelValue(FieldText(c.szName, sizeof c.szName)) + "\"",
                        std::to_string(c.ullCount));
             }
           });
  w.Family("torvane_detections_total", "counter",
           "Infected downloads refused, by a scan or from the virus cache.",
           [&](const S& s) { w.Sample("torvane_detections_total", s.ullDetections); });
  w.Family("torvane_detections_lost_total", "counter",
           "Detections not recorded: the working queue was full.",
           [&](const S& s) { w.Sample("torvane_detections_lost_total", s.ullDetectionsLost); });
  w.Family("torvane_cache_lookups_total", "counter", "Lookups of request URLs in the virus cache.",
           [&](const S& s) { w.Sample("torvane_cache_lookups_total", s.ullCacheLookups); });
  w.Family("torvane_cache_hits_total", "counter", "Lookups that found the URL in the virus cache.",
           [&](const S& s) { w.Sample("torvane_cache_hits_total", s.ullCacheHits); });
  w.Family("torvane_cache_entries", "gauge", "URLs the virus cache holds.",
           [&](const S& s) { w.Sample("torvane_cache_entries", s.ullCacheEntries); });
  w.Family("torvane_scan_duration_seconds", "histogram",
           "Time of each scan, from the complete scan file to the verdict.", [&](const S& s) {
             // The bucket counts are written as the filter gives them, with no summing here. A
             // Prometheus histogram needs cumulative ones, where each bucket includes all smaller
             // bounds, so rgScanTimeCounts must already hold them that way.
             for (DWORD i = 0; i < s.dwScanTimeBuckets; ++i)
               w.Sample("torvane_scan_duration_seconds_bucket",
                        "le=\"" + Number(s.rgScanTimeBounds[i]) + "\"",
                        std::to_string(s.rgScanTimeCounts[i]));
             // The +Inf bucket must equal the histogram's count, so both lines are written from
             // ullScanTimeCount.
             w.Sample("torvane_scan_duration_seconds_bucket", "le=\"+Inf\"",
                      std::to_string(s.ullScanTimeCount));
             w.Sample("torvane_scan_duration_seconds_sum", "", Number(s.dScanTimeSeconds));
             w.Sample("torvane_scan_duration_seconds_count", s.ullScanTimeCount);
           });
  w.Family("torvane_held_responses", "gauge", "Responses held back now.",
           [&](const S& s) { w.Sample("torvane_held_responses", s.ullHeldResponses); });
  w.Family("torvane_held_bytes", "gauge", "Memory the buffers of held responses take.",
           [&](const S& s) { w.Sample("torvane_held_bytes", s.ullHeldBytes); });
  w.Family("torvane_engine_ready", "gauge", "1 once scans can be made.",
           [&](const S& s) { w.Sample("torvane_engine_ready", s.fEngineReady ? 1 : 0); });
  w.Family("torvane_healthy", "gauge", "1 while ready and reloads do not keep failing.",
           [&](const S& s) { w.Sample("torvane_healthy", s.fHealthy ? 1 : 0); });
  w.Family("torvane_engine_signatures", "gauge", "Signatures of the engine in use.",
           [&](const S& s) { w.Sample("torvane_engine_signatures", s.ullEngineSignatures); });
  w.Family("torvane_engine_info", "gauge", "The engine's mode, version and database versions.",
           [&](const S& s) {
             // The value is a constant 1 and the information sits in the labels, the usual form
             // for text in Prometheus. A new engine or database version therefore starts a new
             // series.
             w.Sample("torvane_engine_info",
                      std::string("mode=\"") +
                          (s.dwScanMode == TORVANE_SCAN_MODE_LIBRARY ? "library" : "command_line") +
                          "\",version=\"" +
                          LabelValue(FieldText(s.szEngineVersion, sizeof s.szEngineVersion)) +
                          "\",main=\"" + std::to_string(s.iMainVersion) + "\",daily=\"" +
                          std::to_string(s.iDailyVersion) + "\"",
                      "1");
           });
  w.Family("torvane_engine_last_load_timestamp_seconds", "gauge",
           "When the last load that built an engine ended; 0: none yet.", [&](const S& s) {
             w.Sample("torvane_engine_last_load_timestamp_seconds", "",
                      std::to_string(s.llLastLoadTime));
           });
  w.Family("torvane_engine_last_load_duration_seconds", "gauge",
           "How long the last load that built an engine took.", [&](const S& s) {
             // Milliseconds to seconds; the divisor is a double so the fraction survives: 1500
             // gives 1.5.
             w.Sample("torvane_engine_last_load_duration_seconds", "",
                      Number(s.dwLastLoadMilliseconds / 1000.0));
           });
  w.Family("torvane_engine_loads_total", "counter", "Loads that built an engine.",
           [&](const S& s) { w.Sample("torvane_engine_loads_total", s.ullLoads); });
  w.Family("torvane_engine_load_failures_total", "counter", "Loads that failed.",
           [&](const S& s) { w.Sample("torvane_engine_load_failures_total", s.ullLoadFailures); });
  w.Family("torvane_engine_load_failures_in_a_row", "gauge",
           "Failed loads since the last one that built an engine.", [&](const S& s) {
             w.Sample("torvane_engine_load_failures_in_a_row", s.dwLoadFailuresInARow);
           });

  // If no record has the version 2 fields, the families below are left out altogether instead of
  // showing headers without samples. One such record is enough to write the headers.
  bool bVersion2 = false;
  for (const FilterFigures& f : figures) bVersion2 = bVersion2 || HasVersion2(f.statistics);
  if (!bVersion2) return;
  // Wraps a sample writer so that it is skipped for records without version 2. fn is captured by
  // copy because the returned lambda is used after this call has ended and its parameter is gone.
  auto v2 = [&](auto fn) {
    return [&, fn](const S& s) {
      if (HasVersion2(s)) fn(s);
    };
  };
  w.Family("torvane_shared_cache_reachable", "gauge", "1 while Redis answers.", v2([&](const S& s) {
             w.Sample("torvane_shared_cache_reachable", s.fSharedCacheReachable ? 1 : 0);
           }));
  // Pointers to members let one loop write families that differ only in name, help and field.
  const std::pair<const char*, uint64_t S::*> sharedCounters[] = {
      {"torvane_shared_cache_lookups_total", &S::ullSharedCacheLookups},
      {"torvane_shared_cache_hits_total", &S::ullSharedCacheHits},
      {"torvane_shared_cache_errors_total", &S::ullSharedCacheErrors},
      {"torvane_shared_cache_skipped_total", &S::ullSharedCacheSkipped},
      {"torvane_shared_cache_outages_total", &S::ullSharedCacheOutages},
      {"torvane_shared_cache_writes_total", &S::ullSharedCacheWritten},
      {"torvane_shared_cache_writes_dropped_total", &S::ullSharedCacheDropped},
  };
  // Matched to sharedCounters by position, and the loop takes its length from that array alone, so
  // both must be extended together and in the same order.
  const char* sharedHelp[] = {
      "Lookups made in the shared cache.",
      "Shared cache lookups that found the URL.",
      "Shared cache lookups and writes that failed or timed out.",
      "Shared cache lookups not made: Redis not known to answer, or no connection free.",
      "Shared cache outages begun.",
      "Records written to the shared cache.",
      "Records dropped after waiting too long for Redis.",
  };
  for (size_t i = 0; i < std::size(sharedCounters); ++i) {
    const auto [name, field] = sharedCounters[i];
    // The init captures give the lambda ordinary copies of the two structured bindings, which
    // C++17 does not let a lambda capture by name alone.
    w.Family(name, "counter", sharedHelp[i],
             v2([&, name = name, field = field](const S& s) { w.Sample(name, s.*field); }));
  }
  // Builds the callback for a family with one sample for each clamd server, labelled with its
  // address. value picks the number out of a server's entry. Both name and value are captured by
  // copy, since the callback runs after perServer has returned.
  auto perServer = [&](const char* name, auto value) {
    return v2([&, name, value](const S& s) {
      for (DWORD i = 0; i < s.dwClamdServers; ++i) {
        const TORVANE_CLAMD_SERVER& c = s.rgClamdServers[i];
        w.Sample(name, "address=\"" + LabelValue(FieldText(c.szAddress, sizeof c.szAddress)) + "\"",
                 std::to_string(value(c)));
      }
    });
  };
  w.Family("torvane_clamd_up", "gauge", "1 while the clamd server took its last connection.",
           perServer("torvane_clamd_up",
                     [](const TORVANE_CLAMD_SERVER& c) -> uint64_t { return c.fUp ? 1 : 0; }));
  w.Family("torvane_clamd_scans_total", "counter", "Scans the clamd server answered.",
           perServer("torvane_clamd_scans_total",
                     [](const TORVANE_CLAMD_SERVER& c) { return c.ullScans; }));
  w.Family("torvane_clamd_failures_total", "counter", "Scans that failed on the clamd server.",
           perServer("torvane_clamd_failures_total",
                     [](const TORVANE_CLAMD_SERVER& c) { return c.ullFailures; }));
  w.Family("torvane_clamd_failovers_total", "counter",
           "Scans that went on to the next clamd server, this one being down.",
           perServer("torvane_clamd_failovers_total",
                     [](const TORVANE_CLAMD_SERVER& c) { return c.ullFailovers; }));
}
