#pragma once

// A stand-in for the native resident preview window service, as the native host program serves
// "velmora/preview_window_service" on the main engine's hub: one record per instance key, create
// with its revision conflict, configure deferred until the preview engine reports ready (or its
// 7 s readiness limit gives it up with "preview_ready_timeout", a "failure" event and its
// disposal), the stale checks of configure and of the engine's ready report, show deferred until
// ready, showStartup for the user's previews only, close, describe, describeAll sorted by key,
// setFailure and clearFailure forwarded to the engine, dispose, disposeAll and the "previewEvent"
// calls to the library. The engines themselves come from the test: a function that starts one
// with the entry payload and gives the hub its runtime answers on.
//
// Lifetime: owned by the test, beside the main engine's hub and the clock, which outlive it;
// each record owns its engine. Runs on the test's loop.

#include "base/async/future.h"
#include "base/channels/channel_hub.h"
#include "base/channels/method_channel.h"
#include "base/clock.h"
#include "base/value.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix::test {

class ScriptedPreviewWindowService {
 public:
  static constexpr const char* kChannel = "velmora/preview_window_service";
  static constexpr Duration kReadyLimit = std::chrono::milliseconds(7000);

  // One started engine: the hub the runtime inside calls "ready" on (and answers "setFailure"
  // and "clearFailure" on), and whatever keeps it running.
  struct Engine {
    ChannelHub* hub = nullptr;
    std::shared_ptr<void> keepAlive;
  };
  using EngineStarter = std::function<Engine(std::string payload)>;

  ScriptedPreviewWindowService(ChannelHub& mainHub, Clock& clock, EngineStarter starter);
  ~ScriptedPreviewWindowService();

  // Every call the library made, as "<method> <instance key or ->".
  const std::vector<std::string>& calls() const { return m_calls; }
  // The configure payloads the engines were started with.
  const std::vector<std::string>& payloads() const { return m_payloads; }
  // Holds create answers until released (a native side busy making the window).
  void holdCreates(bool hold) { m_holdCreates = hold; }
  void releaseCreates();
  // Refuses the next call of `method` with the code and message.
  void refuseNext(std::string method, std::string code, std::string message);
  // Sends an event as the native side would ("requestClose", "requestRetry", "failure").
  void emitEvent(const std::string& instanceKey, const std::string& event,
                 std::optional<std::string> failure = std::nullopt);
  std::size_t recordCount() const { return m_records.size(); }
  // The record's description; none without one.
  std::optional<Value> describe(const std::string& instanceKey) const;
  // The engine's hub of a configured record; none otherwise.
  ChannelHub* engineHub(const std::string& instanceKey) const;

 private:
  struct Record;

  QCoro::Task<Value> handle(std::string method, Value arguments);
  QCoro::Task<Value> create(Value arguments);
  QCoro::Task<Value> configure(Value arguments);
  QCoro::Task<Value> show(Value arguments, bool startup);
  QCoro::Task<Value> command(Value arguments, std::string method);
  QCoro::Task<Value> engineCall(std::shared_ptr<Record> record, std::string method,
                                Value arguments);
  Value acknowledgeReady(const std::shared_ptr<Record>& record, const Value& arguments);
  std::shared_ptr<Record> lookup(const Value& arguments) const;
  Value description(const Record& record) const;
  void fail(const std::shared_ptr<Record>& record, const std::string& code,
            const std::string& message);
  Value dispose(const std::shared_ptr<Record>& record, const std::string& reason);
  void sendEvent(const Record& record, const std::string& event);

  ChannelHub& m_mainHub;
  Clock& m_clock;
  EngineStarter m_starter;
  MethodChannel m_library;
  std::map<std::string, std::shared_ptr<Record>> m_records;
  std::vector<std::string> m_calls;
  std::vector<std::string> m_payloads;
  std::map<std::string, std::pair<std::string, std::string>> m_refusals;
  bool m_holdCreates = false;
  Completer<void> m_createsReleased;
};

}  // namespace trevix::test
