#pragma once

// The library's side of the native update service: the method channel "quessan/updates" and the
// event channel "quessan/update_events". Every reply and event becomes an UpdateSnapshot, every
// failure an UpdateBridgeException. The library never downloads or runs an update itself: the
// native service does, when asked.
//
// Lifetime: held by std::shared_ptr by the account graph; it holds the channels (which hold the
// hub weakly) and its event stream, subscribed to the native side while the stream has
// listeners. A call in flight does not keep it alive. Runs on the engine's event loop; the clock
// must outlive it.

#include "base/async/stream.h"
#include "base/channels/event_channel.h"
#include "base/channels/method_channel.h"
#include "base/error.h"
#include "base/time.h"
#include "base/value.h"
#include "shell/updates/update_snapshot.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <memory>
#include <string>

namespace trevix {

class ChannelHub;
class Clock;

// Its text is "<operation> failed (<code>): <message>".
class UpdateBridgeException : public Error {
 public:
  UpdateBridgeException(std::string operation, std::string code, std::string message);

  const std::string& operation() const { return m_operation; }
  const std::string& nativeMessage() const { return m_nativeMessage; }

 private:
  std::string m_operation;
  std::string m_nativeMessage;
};

class UpdateBridge {
 public:
  static constexpr const char* kMethodChannel = "quessan/updates";
  static constexpr const char* kEventChannel = "quessan/update_events";
  static constexpr Duration kCallLimit = std::chrono::seconds(15);
  static constexpr const char* kBridgeUnavailable = "bridge-unavailable";
  static constexpr const char* kBridgeFailure = "bridge-failure";

  UpdateBridge(const ChannelHub& hub, Clock& clock);
  ~UpdateBridge();
  UpdateBridge(const UpdateBridge&) = delete;
  UpdateBridge& operator=(const UpdateBridge&) = delete;

  QCoro::Task<UpdateSnapshot> status();
  // Stable channel, with host coordination enabled.
  QCoro::Task<UpdateSnapshot> configure();
  QCoro::Task<UpdateSnapshot> check();
  QCoro::Task<UpdateSnapshot> download();
  QCoro::Task<UpdateSnapshot> install();
  QCoro::Task<UpdateSnapshot> installOnQuit();
  QCoro::Task<UpdateSnapshot> defer();
  QCoro::Task<UpdateSnapshot> discard();

  // Waits at most kCallLimit; every failure is thrown as an UpdateBridgeException.
  QCoro::Task<UpdateSnapshot> invoke(std::string method, Value arguments = Value::object());

  // The native snapshots, shared by every listener: events that are not maps are dropped, and an
  // error event arrives as an UpdateBridgeException of "observe".
  Stream<UpdateSnapshot> observe();

  static UpdateBridgeException bridgeException(std::exception_ptr error, std::string operation);

 private:
  struct Events;

  MethodChannel m_methods;
  EventChannel m_events;
  Clock& m_clock;
  std::shared_ptr<Events> m_stream;
};

}  // namespace trevix
