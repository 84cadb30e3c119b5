#pragma once

// Lifetime: a channel holds its hub weakly and may outlive it (calls then fail); a call in flight
// is answered on the loop even when the channel object is gone.

#include "base/channels/channel_hub.h"
#include "base/value.h"

#include <qcoro/qcorotask.h>

#include <memory>
#include <string>

namespace trevix {

namespace internal {
struct ChannelHubState;
}

// One side's handle on a named method channel: by default the library's, whose calls the native
// handler answers; with ChannelEnd::library the native side's, whose calls the library's handler
// answers. It may outlive its hub; calls then fail with MissingChannelHandler.
class MethodChannel {
 public:
  MethodChannel(const ChannelHub& hub, std::string name,
                ChannelEnd answeredBy = ChannelEnd::native);

  const std::string& name() const { return m_name; }

  // The handler's answer. Throws ChannelError as the handler failed, MethodNotImplemented, or
  // MissingChannelHandler when nothing serves the channel. The call reaches the handler from
  // the event loop, never from inside this call.
  QCoro::Task<Value> invokeMethod(std::string method, Value arguments = nullptr) const;

  // This side's handler of the calls the other end makes on the channel (the library's when
  // this handle calls the native side); a null handler removes it. Does nothing once the hub is
  // gone.
  void setMethodCallHandler(MethodHandler handler) const;

 private:
  std::weak_ptr<internal::ChannelHubState> m_hub;
  std::string m_name;
  ChannelEnd m_answeredBy;
};

}  // namespace trevix
