/*
 * Fetches one image with a single GET and accepts only a non-empty body of an image type. The
 * client's limits bound the transfer; after it the status, the type and the body are checked in
 * that order, and the first failed check decides the sentence. HTTP errors are translated into the
 * agent error types on the way out.
 */
#include "agents/runtimes/agent_image_downloader.h"

#include "agents/runtimes/agent_exceptions.h"
#include "net/http_client.h"

#include <exception>
#include <utility>

namespace trevix {

HttpAgentImageDownloader::HttpAgentImageDownloader(Clock& clock, std::int64_t byteLimit)
    : m_clock(clock), m_byteLimit(byteLimit) {}

QCoro::Task<DownloadedImage> HttpAgentImageDownloader::download(std::string address) {
  // Connecting, the answer's head and every gap between two chunks each get their own limit.
  HttpClient http(m_clock,
                  HttpClient::Limits{.openTimeout = kStepLimit,
                                     .responseTimeout = kStepLimit,
                                     .chunkTimeout = kStepLimit,
                                     .maxBodyBytes = static_cast<std::size_t>(m_byteLimit)});
  // Declared outside the try, so the checks below run only after the transfer has succeeded.
  HttpResponse response;
  try {
    auto fetching = http.send(HttpRequest{.method = "GET",
                                          .url = std::move(address),
                                          .headers = {},
                                          .body = std::nullopt,
                                          .followRedirects = false});
    response = co_await std::move(fetching);
  } catch (const HttpError& error) {
    switch (error.kind()) {
      case HttpError::Kind::timedOut:
        throw AgentRequestTimedOut("Image attachment download did not answer.");
      case HttpError::Kind::tooLarge:
        throw AgentStateError("Image attachment exceeds the 20 MB limit.");
      default:
        // The HTTP error goes along as the cause, since the new type no longer carries its kind.
        throw AgentStateError("Image attachment download failed: " + error.message(),
                              std::current_exception());
    }
  }
  // Redirects are not followed, so a 302 fails here like every other status outside 200 to 299.
  if (response.status < 200 || response.status > 299) {
    throw AgentStateError("Image attachment download returned " + std::to_string(response.status) +
                          ".");
  }
  // Parameters and the spaces before them are cut: "image/jpeg ; q=1" becomes "image/jpeg".
  std::string mimeType = response.header("content-type").value_or("");
  if (const auto semicolon = mimeType.find(';'); semicolon != std::string::npos) {
    mimeType.resize(semicolon);
  }
  while (!mimeType.empty() && mimeType.back() == ' ') mimeType.pop_back();
  // A missing type, or one with nothing before the semicolon, counts as PNG and so passes the next
  // check.
  if (mimeType.empty()) mimeType = "image/png";
  if (mimeType.rfind("image/", 0) != 0) throw AgentStateError("Attachment is not an image.");
  if (response.body.empty()) throw AgentStateError("Image attachment is empty.");
  co_return DownloadedImage{std::move(mimeType), std::move(response.body)};
}

}  // namespace trevix
