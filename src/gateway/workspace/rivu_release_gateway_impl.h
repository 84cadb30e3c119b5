#pragma once

// The release policies over the backend's document store.
//
// Lifetime: held by std::shared_ptr by the gateway scope. Each policy stream holds the document
// store and ends its snapshot listener when its listener leaves. Runs on the engine's event loop.

#include "gateway/workspace/rivu_release_gateway.h"

#include <memory>
#include <string>

namespace trevix {

class DocumentStore;

class RivuReleaseGatewayImpl : public RivuReleaseGateway {
 public:
  explicit RivuReleaseGatewayImpl(std::shared_ptr<DocumentStore> documents);

  // The policy document's path: "macos-" and the channel under <root>/releasePolicies.
  static std::string macPolicyPath(const std::string& channel);

  // Read and decoding failures arrive as errors, unchanged; a missing document is no failure.
  Stream<std::optional<RivuAppReleasePolicy>> observeMacPolicy(std::string channel) override;

 private:
  std::shared_ptr<DocumentStore> m_documents;
};

}  // namespace trevix
