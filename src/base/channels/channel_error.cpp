/*
 * Builds the errors of channel calls, putting the channel's name in the sentence where it is
 * known.
 */
#include "base/channels/channel_error.h"

#include <utility>

namespace trevix {

ChannelError::ChannelError(std::string code, std::string message, Value details)
    : Error(std::move(code), std::move(message)), m_details(std::move(details)) {}

namespace {
std::string notImplementedMessage(const std::string& channel, const std::string& method) {
  // A handler throws this without names, so an empty channel gets the plain sentence.
  if (channel.empty()) return "The method is not implemented.";
  return "The method \"" + method + "\" is not implemented on the channel \"" + channel + "\".";
}
}  // namespace

// The base is initialised before the members, so the message is built while both strings are still
// unmoved.
MethodNotImplemented::MethodNotImplemented(std::string channel, std::string method)
    : Error("not_implemented", notImplementedMessage(channel, method)),
      m_channel(std::move(channel)),
      m_method(std::move(method)) {}

MissingChannelHandler::MissingChannelHandler(std::string channel)
    : Error("missing_channel_handler",
            "No handler is registered for the channel \"" + channel + "\"."),
      m_channel(std::move(channel)) {}

}  // namespace trevix
