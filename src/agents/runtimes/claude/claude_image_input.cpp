/*
 * Turns each image reference into a file path and appends the paths to the prompt.
 * promptWithLocalImages takes the references one after another and hands each to materializeImage,
 * which picks a route by prefix: an absolute path is used where it lies, while data URLs and
 * downloads are written into the given directory. A reference that fails, by exception or by an
 * empty result, is dropped. Staging has to stay sequential, because new files are numbered from
 * the count of entries already in the directory.
 */
#include "agents/runtimes/claude/claude_image_input.h"

#include "agents/runtimes/agent_exceptions.h"
#include "agents/runtimes/agent_image_downloader.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/text.h"

#include <filesystem>
#include <fstream>
#include <iterator>

namespace trevix {

namespace {

namespace fs = std::filesystem;

// An empty image counts as unusable, while one of exactly 20,971,520 bytes still passes.
bool withinLimit(std::int64_t size) {
  return size >= 1 && size <= ClaudeImageInput::kMaxImageBytes;
}

std::string write(const std::string& directory, std::size_t index, std::string_view mimeType,
                  const std::string& bytes) {
  // The index is the directory's entry count, so with two entries already there a PNG becomes
  // attachment-2.png.
  const fs::path path = fs::path(directory) / ("attachment-" + std::to_string(index) + "." +
                                               ClaudeImageInput::extensionFor(mimeType));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing before the check flushes the buffered bytes, so a full disk shows up in the stream
  // state and a truncated image is not listed in the prompt.
  out.close();
  if (!out) throw AgentStateError("Claude could not read the image attachment.");
  return path.string();
}

}  // namespace

ClaudeImageInput::ClaudeImageInput(AgentImageSourcePolicy policy,
                                   std::shared_ptr<AgentImageDownloader> downloader)
    : m_policy(std::move(policy)), m_downloader(std::move(downloader)) {}

std::string ClaudeImageInput::extensionFor(std::string_view mimeType) {
  // The argument may be a whole data URL header such as "image/jpeg;base64", so the type is
  // searched for, not compared. Anything unrecognised becomes png.
  const std::string lower = text::toLower(mimeType);
  if (lower.find("jpeg") != std::string::npos || lower.find("jpg") != std::string::npos) {
    return "jpg";
  }
  if (lower.find("gif") != std::string::npos) return "gif";
  if (lower.find("webp") != std::string::npos) return "webp";
  return "png";
}

QCoro::Task<std::string> ClaudeImageInput::promptWithLocalImages(std::string directory,
                                                                 std::vector<std::string> images,
                                                                 std::string prompt) const {
  bool requested = false;
  std::vector<std::string> staged;
  for (const auto& image : images) {
    const std::string reference = text::trim(image);
    if (reference.empty()) continue;
    requested = true;
    try {
      if (auto path = co_await materializeImage(directory, reference)) staged.push_back(*path);
    } catch (...) {
      // Left out; the turn fails below only when nothing could be staged.
    }
  }
  if (staged.empty()) {
    // Blank references do not count as a request: a list of blanks returns the prompt unchanged
    // and does not throw.
    if (!requested) co_return prompt;
    throw AgentStateError("Claude could not read the image attachment.");
  }
  std::string result = prompt +
                       "\n\n<trevix_attachments>\nThe following image attachments were provided "
                       "with this message. Read them from these exact paths:";
  for (const auto& path : staged) result += "\n- " + path;
  result += "\n</trevix_attachments>";
  co_return result;
}

QCoro::Task<std::optional<std::string>> ClaudeImageInput::materializeImage(
    std::string directory, std::string reference) const {
  std::error_code error;
  const auto entries =
      std::distance(fs::directory_iterator(directory, error), fs::directory_iterator());
  const std::size_t index = error ? 0 : static_cast<std::size_t>(entries);
  if (reference.starts_with("/")) {
    // Only prepared files of the attachment store: a turn's images come from other people.
    const fs::path path = m_policy.checkLocalFile(reference);
    const auto size = fs::file_size(path, error);
    if (error || !withinLimit(static_cast<std::int64_t>(size))) co_return std::nullopt;
    co_return reference;
  }
  if (reference.starts_with("data:")) {
    const auto comma = reference.find(',');
    if (comma == std::string::npos) co_return std::nullopt;
    // For "data:image/png;base64,AAAA" the comma is at 21, so the header is the 16 characters
    // "image/png;base64".
    const std::string header = reference.substr(5, comma - 5);
    if (header.find("base64") == std::string::npos) co_return std::nullopt;
    const std::string bytes = base64Decode(reference.substr(comma + 1));
    if (!withinLimit(static_cast<std::int64_t>(bytes.size()))) co_return std::nullopt;
    co_return write(directory, index, header, bytes);
  }
  if (reference.starts_with("https://") || reference.starts_with("http://")) {
    // The result is not used, so only an exception stops the download; it has to come before any
    // network access.
    m_policy.checkAddress(reference);
    const DownloadedImage image = co_await m_downloader->download(reference);
    if (!withinLimit(static_cast<std::int64_t>(image.bytes.size()))) co_return std::nullopt;
    if (!image.mimeType.starts_with("image/")) co_return std::nullopt;
    co_return write(directory, index, image.mimeType, image.bytes);
  }
  co_return std::nullopt;
}

}  // namespace trevix
