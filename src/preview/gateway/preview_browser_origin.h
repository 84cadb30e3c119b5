#pragma once

// Stable loopback origins for browser profiles: every profile key gets the same port on every
// launch, so the in-app browser keeps one origin (and with it its cookies and storage) per
// profile. Ports are recorded as files "<SHA-256 hex of the key>.port" in a registry folder,
// written atomically and never changed once valid, under an exclusive lock file
// ".registry.lock" taken without waiting, so two processes never allocate at the same moment.
//
// Lifetime: one per engine, held by std::shared_ptr by the composition and shared with the
// gateways it makes. Allocations run strictly one after another in call order on the engine's
// loop; each returns its own result.

#include "base/async/serial_queue.h"

#include <qcoro/qcorotask.h>

#include <filesystem>
#include <memory>
#include <string>

namespace trevix {

class Clock;
class DebugLog;
class HttpServer;

class PreviewBrowserOrigin {
 public:
  // `log` (optional) learns of port files that could not be read.
  PreviewBrowserOrigin(Clock& clock, std::filesystem::path registryFolder, DebugLog* log = nullptr);

  // "preview_browser_origins" under the application's support folder.
  static std::filesystem::path defaultRegistryFolder();

  // A server listening on 127.0.0.1 at the profile's port (chosen and recorded on first use).
  // Fails with "file_lock_failed" while another process allocates, and with the state error
  // "This app’s saved Preview address is already in use. Close the other Preview host and try
  // again." when the port cannot be bound.
  QCoro::Task<std::shared_ptr<HttpServer>> bind(std::string browserProfileKey);

  std::filesystem::path portFile(const std::string& browserProfileKey) const;

 private:
  std::shared_ptr<HttpServer> allocate(const std::string& browserProfileKey);

  Clock& m_clock;
  std::filesystem::path m_folder;
  DebugLog* m_log;
  SerialQueue m_chain;
};

}  // namespace trevix
