#pragma once

// Downloads one image for a provider turn. Each download has its own HTTP client, closed when the
// download ends; time limits run on the injected clock. Runs on the event loop.

#include "base/time.h"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <memory>
#include <string>

namespace trevix {

class Clock;

struct DownloadedImage {
  std::string mimeType;
  std::string bytes;
};

class AgentImageDownloader {
 public:
  virtual ~AgentImageDownloader() = default;
  // Throws AgentStateError with the sentence of the failure ("Image attachment download returned
  // <status>.", "Image attachment exceeds the 20 MB limit.", "Attachment is not an image.",
  // "Image attachment is empty.") or AgentRequestTimedOut.
  virtual QCoro::Task<DownloadedImage> download(std::string address) = 0;
};

class HttpAgentImageDownloader final : public AgentImageDownloader {
 public:
  static constexpr Duration kStepLimit = std::chrono::seconds(20);

  // The clock must outlive every download.
  HttpAgentImageDownloader(Clock& clock, std::int64_t byteLimit);
  QCoro::Task<DownloadedImage> download(std::string address) override;

 private:
  Clock& m_clock;
  std::int64_t m_byteLimit;
};

}  // namespace trevix
