#pragma once

// Stages a Claude turn's images as local files and tells the agent where to read them: the
// prompt travels as plain text, so images cannot go with it. Every source passes the image
// source policy first; files used in place are never copied.

#include "agents/runtimes/agent_image_source_policy.h"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class AgentImageDownloader;

class ClaudeImageInput {
 public:
  static constexpr std::int64_t kMaxImageBytes = 20'971'520;

  ClaudeImageInput(AgentImageSourcePolicy policy, std::shared_ptr<AgentImageDownloader> downloader);

  // The prompt with an attachment block naming every staged file; throws AgentStateError "Claude
  // could not read the image attachment." when images were given and none could be staged.
  QCoro::Task<std::string> promptWithLocalImages(std::string directory,
                                                 std::vector<std::string> images,
                                                 std::string prompt) const;
  // A local path, or none when the reference cannot become a usable file.
  QCoro::Task<std::optional<std::string>> materializeImage(std::string directory,
                                                           std::string reference) const;
  static std::string extensionFor(std::string_view mimeType);

 private:
  AgentImageSourcePolicy m_policy;
  std::shared_ptr<AgentImageDownloader> m_downloader;
};

}  // namespace trevix
