#pragma once

// Turns a prompt and image sources into the app-server's turn input and the exec fallback's image
// files. Every source passes the image source policy first. Holds no state beyond its policy and
// downloader; the downloader is shared with its owner.

#include "agents/runtimes/agent_image_source_policy.h"
#include "base/value.h"

#include <qcoro/qcorotask.h>

#include <memory>
#include <string>
#include <vector>

namespace trevix {

class AgentImageDownloader;

class CodexImageInput {
 public:
  CodexImageInput(AgentImageSourcePolicy policy, std::shared_ptr<AgentImageDownloader> downloader);

  // A text item (when the trimmed prompt is not empty or there are no images; the prompt itself
  // untrimmed), then one item per non-blank source, in order.
  QCoro::Task<Value> turnInput(std::vector<std::string> images, std::string prompt,
                               bool sharesLocalFiles) const;
  QCoro::Task<Value> imageInput(std::string source, bool sharesLocalFiles) const;
  // A "data:" address of the image.
  QCoro::Task<std::string> inlineImageUrl(std::string source) const;
  // Writes each image as "<folder>/attachment-<k>.<ext>" and lists the files in order.
  QCoro::Task<std::vector<std::string>> materializeExecImages(
      std::string folder, std::vector<std::string> sources) const;

  static std::string mimeTypeForPath(std::string_view path);
  static std::string extensionForMimeType(std::string_view mimeType);

 private:
  std::string readLocalImage(std::string_view source) const;

  AgentImageSourcePolicy m_policy;
  std::shared_ptr<AgentImageDownloader> m_downloader;
};

}  // namespace trevix
