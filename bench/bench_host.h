#pragma once

// What the benchmarks of host work share: an install identity kept in memory, the host's folders
// under a temporary folder of the benchmark's own, and documents written as the backend's own.

#include "backend/api/backend_value_conversion.h"
#include "backend/embedded/server/embedded_backend_server.h"
#include "backend/embedded/server/embedded_document_server.h"
#include "platform/host/rivu_host_install_identity_store.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace trevix::bench {

// The first candidates offered are kept, as the keyring keeps them.
class MemoryInstallIdentityStore final : public RivuHostInstallIdentityStore {
 public:
  QCoro::Task<std::string> resolve(std::string candidate) override {
    if (!installId) installId = std::move(candidate);
    std::string kept = *installId;
    co_return kept;
  }
  QCoro::Task<std::string> resolveProof(std::string candidate) override {
    if (!proof) proof = std::move(candidate);
    std::string kept = *proof;
    co_return kept;
  }
  std::optional<std::string> installId;
  std::optional<std::string> proof;
};

// HOME and the host's folders under `root`, with a "checkout" folder beside them; git reads no
// system configuration.
inline void useHostFolders(const std::filesystem::path& root) {
  for (const char* folder : {"home", "support", "cache", "runtime", "checkout"}) {
    std::filesystem::create_directories(root / folder);
  }
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("TREVIX_RIVU_APPLICATION_SUPPORT_DIRECTORY", (root / "support").c_str(), 1);
  ::setenv("TREVIX_RIVU_CACHE_DIRECTORY", (root / "cache").c_str(), 1);
  ::setenv("TREVIX_RIVU_HOST_RUNTIME_DIRECTORY", (root / "runtime").c_str(), 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
}

// A document as the backend writes it, past the rules.
inline void seedDocument(EmbeddedBackendServer& server, const std::string& path,
                         const Value& data) {
  server.documents()->commitTrusted({DocumentWrite{DocumentWrite::Kind::Set,
                                                   DocumentReference(path),
                                                   SetMode::Overwrite,
                                                   documentDataFromValue(data),
                                                   {}}},
                                    {});
}

}  // namespace trevix::bench
