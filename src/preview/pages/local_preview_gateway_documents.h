#pragma once

// The documents the loopback preview gateway answers with when it cannot hand out the project's
// page (the runtime is updating, the browser has no session, the session must be redeemed), and
// the heartbeat client script it serves to every page. User texts are resolved when a document is
// made. `linkDomain` is the domain of the backend's functions host: only open links below it are
// remembered for access recovery.

#include <string>

namespace trevix {

class LocalPreviewGatewayDocuments {
 public:
  LocalPreviewGatewayDocuments() = delete;

  // Waits for the runtime; its client script reloads once a heartbeat reports it ready.
  static std::string updatingDocument();
  // For a page navigation without a session: back to the remembered open link, or a message.
  static std::string recovery(const std::string& linkDomain);
  // Redeems the capability in the address fragment for a session cookie, then opens "/".
  static std::string bootstrap(const std::string& linkDomain);
  // The heartbeat part of the client script; local-access-only gateways never leave for a link.
  static std::string clientScript(bool localAccessOnly, const std::string& linkDomain);
  // Link checks, storage of the remembered link and the attempt counter, shared by the three
  // scripts above.
  static std::string linkFunctions(const std::string& linkDomain);
};

}  // namespace trevix
