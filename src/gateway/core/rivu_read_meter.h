#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace trevix {

enum class RivuReadSource { firestore, realtimeDatabase };

// The short label that the traffic report prints for a source.
std::string_view readSourceLabel(RivuReadSource source);

// The traffic of one feed (source, feed name, path pattern). Counters only grow, but for the
// listeners open now.
struct RivuReadMeter {
  std::string feed;
  std::string pathPattern;
  RivuReadSource source = RivuReadSource::firestore;
  std::int64_t listenersOpened = 0;
  std::int64_t listenersActive = 0;
  std::int64_t peak = 0;
  std::int64_t openRecords = 0;
  std::int64_t openDeliveries = 0;
  std::int64_t liveRecords = 0;
  std::int64_t liveDeliveries = 0;
  std::int64_t onceRecords = 0;
  std::int64_t onceReads = 0;
  std::optional<std::int64_t> writesPublished;  // absent until the first recorded write
  std::optional<std::int64_t> writesSuppressed;

  // Records of first, later and one-time reads; writes are not records.
  std::int64_t records() const { return openRecords + liveRecords + onceRecords; }
  // The records and both kinds of writes.
  std::int64_t operations() const {
    return records() + writesPublished.value_or(0) + writesSuppressed.value_or(0);
  }
  // "<feed> [<source>] <pattern>: <R> records (open <r>/<d>, live <r>/<d> avg <A>, once <r>/<n>)
  // listeners <opened> opened, <active> active, peak <peak>, writes <p> published, <s>
  // suppressed"; A is live records per live delivery, rounded, 0 without live deliveries.
  std::string summaryLine() const;
};

}  // namespace trevix
