#pragma once

// Lifetime: a channel holds its hub weakly and may outlive it (calls then fail); a call in flight
// is answered on the loop even when the channel object is gone.

#include "base/value.h"

#include <qcoro/qcorotask.h>

#include <memory>
#include <string>

namespace trevix {

class ChannelHub;

namespace internal {
struct ChannelHubState;
}

// The library's side of a named method channel. It may outlive its hub; calls then fail with
// MissingChannelHandler.
class MethodChannel {
 public:
  MethodChannel(const ChannelHub& hub, std::string name);

  const std::string& name() const { return m_name; }

  // The handler's answer. Throws ChannelError as the handler failed, MethodNotImplemented, or
  // MissingChannelHandler when nothing serves the channel. The call reaches the handler from
  // the event loop, never from inside this call.
  QCoro::Task<Value> invokeMethod(std::string method, Value arguments = nullptr) const;

 private:
  std::weak_ptr<internal::ChannelHubState> m_hub;
  std::string m_name;
};

}  // namespace trevix
