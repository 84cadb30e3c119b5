/*
 * Turns a release channel into a stream of policies by relaying the snapshots of one document
 * through a decoder. The channel is checked first; then one handler opens the snapshots and the
 * other turns each into a policy, an empty value or an error. The handlers capture the store and
 * not the gateway.
 */
#include "gateway/workspace/rivu_release_gateway_impl.h"

#include "backend/api/backend_value_conversion.h"
#include "backend/api/document_snapshot.h"
#include "backend/api/document_store.h"
#include "base/text.h"
#include "base/value.h"
#include "gateway/core/rivu_foundation_paths.h"
#include "gateway/core/stream_relay_p.h"

#include <utility>

namespace trevix {

RivuArgumentError::RivuArgumentError(std::string name, std::string invalidValue,
                                     std::string message)
    : Error("invalid_argument", std::move(message)),
      m_name(std::move(name)),
      m_invalidValue(std::move(invalidValue)) {}

RivuReleaseGatewayImpl::RivuReleaseGatewayImpl(std::shared_ptr<DocumentStore> documents)
    : m_documents(std::move(documents)) {}

std::string RivuReleaseGatewayImpl::macPolicyPath(const std::string& channel) {
  return std::string(RivuFoundationPaths::kRoot) + "/releasePolicies/macos-" + channel;
}

Stream<std::optional<RivuAppReleasePolicy>> RivuReleaseGatewayImpl::observeMacPolicy(
    std::string channel) {
  // " Beta " becomes "beta" and reads macos-beta, while the error below still reports the text as
  // it was given.
  const std::string normalized = text::toLower(text::trim(channel));
  if (normalized != "stable" && normalized != "beta") {
    throw RivuArgumentError("channel", channel, "Unsupported channel.");
  }
  std::shared_ptr<DocumentStore> store = m_documents;
  const DocumentReference document(macPolicyPath(normalized));
  internal::StreamRelayHandlers<DocumentSnapshot, std::optional<RivuAppReleasePolicy>> handlers;
  handlers.open = [store, document] { return store->snapshots(document); };
  handlers.data = [](const DocumentSnapshot& snapshot,
                     StreamController<std::optional<RivuAppReleasePolicy>>& controller) {
    // A document without fields counts as no policy. This is tested before the id is added, which
    // would make the map non-empty.
    if (!snapshot.exists() || snapshot.data().empty()) {
      controller.add(std::nullopt);
      return;
    }
    std::optional<RivuAppReleasePolicy> policy;
    try {
      Value map = toValue(snapshot.data());
      // The document's own id replaces any "id" field stored in it.
      map["id"] = snapshot.id();
      policy = RivuAppReleasePolicy::fromMap(map);
    } catch (...) {
      controller.addError(std::current_exception());
      return;
    }
    controller.add(std::move(policy));
  };
  return internal::relayStream(std::move(handlers));
}

}  // namespace trevix
