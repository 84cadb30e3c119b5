#pragma once

// The native service of resident previews on "velmora/preview_window_service": it creates each
// preview's record and hidden window, configures it by starting an engine of its own (whose
// channel of the same name carries the preview's ready acknowledgement and requests), brings it
// on screen, focuses, hides, describes and disposes it, forwards failure texts to its engine, and
// tells the main engine's library of the preview's events.
//
// Lifetime: one per process, held by the application delegate by std::shared_ptr. The channel
// handlers, the ready time-outs and the engine tasks hold it and their record weakly, and each
// checks that its record is still the one registered before it acts. Disposal takes the
// engine's channel handler away first, then its views and its window, then the engine. GUI
// thread only.

#include "app/native_services.h"

#include "base/async/future.h"
#include "base/value.h"

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>

class QQmlEngine;

namespace trevix {

class ChannelHub;
class Clock;
class DebugLog;
class ResidentPreviewEngineHost;
class TrevixRivuPreviewStartupView;
struct TrevixRivuPreviewWindowRecord;

class TrevixRivuPreviewWindowService final
    : public ResidentPreviewWindowService,
      public std::enable_shared_from_this<TrevixRivuPreviewWindowService> {
 public:
  static constexpr const char* kChannel = "velmora/preview_window_service";
  static constexpr const char* kEnginePrefix = "TrevixRivuPreview-";
  static constexpr std::int64_t kSourceVersion = 4;
  static constexpr auto kReadyTimeout = std::chrono::milliseconds(7000);

  struct Services {
    Clock* clock = nullptr;
    std::shared_ptr<DebugLog> log;
    std::shared_ptr<ResidentPreviewEngineHost> engines;
  };

  static std::shared_ptr<TrevixRivuPreviewWindowService> create(Services services);
  ~TrevixRivuPreviewWindowService() override;

  void registerOn(const std::shared_ptr<ChannelHub>& channels) override;
  void shutdown() override;
  void disposeAll(const std::string& reason) override;
  // Disposes every preview in ascending key order; how many there were.
  std::size_t disposeAllRecords(const std::string& reason);

  // What a command answers: a value now, or one that waits on the record.
  struct Answer {
    std::optional<Value> value;
    std::optional<Future<Value>> pending;
  };
  // The main engine's call, as the channel delivers it (also to a test).
  static QCoro::Task<Value> dispatch(std::weak_ptr<TrevixRivuPreviewWindowService> service,
                                     std::string method, Value arguments);

  // The record under an instance key, or null.
  std::shared_ptr<TrevixRivuPreviewWindowRecord> record(const std::string& instanceKey) const;

 private:
  explicit TrevixRivuPreviewWindowService(Services services);

  Answer handle(const std::string& method, const Value& arguments);
  Answer createPreview(const Value& arguments);
  Answer show(const Value& arguments);
  Answer showStartup(const Value& arguments);
  Answer focus(const Value& arguments);
  Answer close(const Value& arguments);
  Answer describe(const Value& arguments);
  Answer describeAll();
  Answer forwardFailure(const Value& arguments, bool clear);
  Answer dispose(const Value& arguments);

  std::shared_ptr<TrevixRivuPreviewWindowRecord> lookupRecord(const Value& arguments) const;
  static void verifyRevision(const Value& arguments, const TrevixRivuPreviewWindowRecord& record);
  bool isRegistered(const std::shared_ptr<TrevixRivuPreviewWindowRecord>& record) const;
  void presentWindow(TrevixRivuPreviewWindowRecord& record, bool activate);
  TrevixRivuPreviewStartupView& ensureStartupView(TrevixRivuPreviewWindowRecord& record);
  Value disposeRecord(const std::shared_ptr<TrevixRivuPreviewWindowRecord>& record,
                      const std::string& reason);
  QQmlEngine& chromeEngine();

  // Starting an engine and its handshake (preview_engine_start.cpp).
  Answer configure(const Value& arguments);
  void startEngine(const std::shared_ptr<TrevixRivuPreviewWindowRecord>& record,
                   std::string payload);
  void engineStarted(const std::shared_ptr<TrevixRivuPreviewWindowRecord>& record);
  void armReadyTimeout(const std::shared_ptr<TrevixRivuPreviewWindowRecord>& record);
  static QCoro::Task<Value> handleEngineCall(std::weak_ptr<TrevixRivuPreviewWindowService> service,
                                             std::weak_ptr<TrevixRivuPreviewWindowRecord> record,
                                             std::string method, Value arguments);
  Value acknowledgeReady(const std::shared_ptr<TrevixRivuPreviewWindowRecord>& record,
                         const Value& arguments);
  void failPreview(const std::shared_ptr<TrevixRivuPreviewWindowRecord>& record,
                   const std::string& code, const std::string& message);
  void emitPreviewEvent(const std::string& event, const std::optional<Value>& details,
                        const TrevixRivuPreviewWindowRecord& record);
  void sendEngineCommand(const std::shared_ptr<TrevixRivuPreviewWindowRecord>& record,
                         std::string commandId, std::string method, Value arguments,
                         std::optional<std::string> failure);
  void completeEngineCommand(const std::weak_ptr<TrevixRivuPreviewWindowRecord>& record,
                             const std::string& commandId, const std::exception_ptr& error,
                             const std::optional<std::string>& failure);

  Services m_services;
  std::weak_ptr<ChannelHub> m_primary;
  bool m_registered = false;
  std::map<std::string, std::shared_ptr<TrevixRivuPreviewWindowRecord>> m_records;
  // Makes the startup views over the preview windows; none until the first is needed.
  std::unique_ptr<QQmlEngine> m_chrome;
};

}  // namespace trevix
