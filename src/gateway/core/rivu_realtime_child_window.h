#pragma once

// A realtime query turned into a stream of complete child maps: it starts from the query's
// first full value, then applies child additions, changes, moves and removals, and emits at
// most one snapshot per turn of the event loop. The caller's query decides what is covered.
//
// Lifetime: a plain value; each listener of snapshots() owns its own backend listeners, which
// end when it cancels. Holds the realtime database and the telemetry by std::shared_ptr. Runs
// on the event loop.

#include "backend/api/realtime_query.h"
#include "base/async/stream.h"
#include "base/value.h"

#include <memory>
#include <string>

namespace trevix {

class RealtimeDatabase;
class RivuReadTelemetry;

struct RivuRealtimeChildWindowSnapshot {
  // Child key to the child's value, in the order of the first full value, then of arrival.
  Value children = Value::object();
  // Whether the query's first full value has arrived.
  bool complete = false;
};

class RivuRealtimeChildWindow {
 public:
  RivuRealtimeChildWindow(std::shared_ptr<RealtimeDatabase> database, RealtimeQuery query,
                          std::string feed, std::string pathPattern,
                          std::shared_ptr<RivuReadTelemetry> telemetry);

  const RealtimeQuery& query() const { return m_query; }
  const std::string& feed() const { return m_feed; }
  const std::string& pathPattern() const { return m_pathPattern; }

  // Each listener gets its own backend listeners. Failures arrive as RivuFoundationException
  // labelled with the feed name; the stream stays open.
  Stream<RivuRealtimeChildWindowSnapshot> snapshots() const;
  // The children maps of the complete snapshots only.
  Stream<Value> stream() const;

 private:
  std::shared_ptr<RealtimeDatabase> m_database;
  RealtimeQuery m_query;
  std::string m_feed;
  std::string m_pathPattern;
  std::shared_ptr<RivuReadTelemetry> m_telemetry;
};

}  // namespace trevix
