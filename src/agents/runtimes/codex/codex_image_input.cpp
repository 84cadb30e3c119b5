/*
 * Turns a prompt and its image sources into the two shapes Codex accepts: a JSON array of input
 * items, or image files in a folder. Both routes meet in inlineImageUrl, which reduces a data
 * address, an absolute path or an HTTP(S) address to one "data:" address. turnInput passes that
 * address on inside an item, while materializeExecImages decodes it back into bytes and writes
 * them. Failures are thrown as AgentStateError, so a caller gets either the complete result or
 * none.
 */
#include "agents/runtimes/codex/codex_image_input.h"

#include "agents/runtimes/agent_exceptions.h"
#include "agents/runtimes/agent_image_downloader.h"
#include "agents/runtimes/agent_vendor_models.h"
#include "base/async/timeout.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/text.h"

#include <QtCore/QByteArray>
#include <QtCore/QUrl>

#include <filesystem>

namespace trevix {

namespace {

// The figure is spelled out here, while the checks compare with kCodexImageByteLimit; changing
// that limit means changing this text too.
constexpr const char* kTooLarge = "Image attachment exceeds the 20 MB limit.";

bool isDataImage(std::string_view source) {
  return source.rfind("data:image/", 0) == 0;
}

// The bytes and type of a "data:" address.
std::pair<std::string, std::string> decodeDataUrl(std::string_view url) {
  const auto comma = url.find(',');
  if (comma == std::string_view::npos)
    throw AgentStateError("Codex could not read the image attachment.");
  // The 5 skips "data:". Callers pass only addresses with that prefix, so the comma lies behind it
  // and the length cannot wrap. "data:image/PNG;base64,QUJD" gives the head "image/PNG;base64",
  // the type "image/png" and the bytes "ABC".
  const std::string_view head = url.substr(5, comma - 5);
  const std::string_view payload = url.substr(comma + 1);
  const auto semicolon = head.find(';');
  const std::string mimeType = text::toLower(head.substr(0, semicolon));
  // Without the base64 marker the payload is percent-encoded text, as in an inline "%3Csvg", and
  // is decoded that way.
  if (head.ends_with(";base64")) return {mimeType, base64Decode(payload)};
  const QByteArray decoded = QByteArray::fromPercentEncoding(
      QByteArray(payload.data(), static_cast<qsizetype>(payload.size())));
  return {mimeType, decoded.toStdString()};
}

}  // namespace

CodexImageInput::CodexImageInput(AgentImageSourcePolicy policy,
                                 std::shared_ptr<AgentImageDownloader> downloader)
    : m_policy(std::move(policy)), m_downloader(std::move(downloader)) {}

// Judges by the extension alone, without opening the file: "/a/Photo.JPEG" gives "image/jpeg". An
// unlisted or missing extension falls through to PNG.
std::string CodexImageInput::mimeTypeForPath(std::string_view path) {
  const auto dot = path.rfind('.');
  const std::string extension =
      dot == std::string_view::npos ? "" : text::toLower(path.substr(dot + 1));
  if (extension == "jpg" || extension == "jpeg") return "image/jpeg";
  if (extension == "gif") return "image/gif";
  if (extension == "webp") return "image/webp";
  if (extension == "heic") return "image/heic";
  if (extension == "heif") return "image/heif";
  if (extension == "bmp") return "image/bmp";
  return "image/png";
}

std::string CodexImageInput::extensionForMimeType(std::string_view mimeType) {
  const std::string type = text::toLower(mimeType);
  if (type == "image/jpeg") return "jpg";
  if (type == "image/gif") return "gif";
  if (type == "image/webp") return "webp";
  if (type == "image/heic" || type == "image/heif") return "heic";
  return "png";
}

std::string CodexImageInput::readLocalImage(std::string_view source) const {
  const std::filesystem::path file = m_policy.checkLocalFile(source);
  const EntryInfo info = entryInfo(file);
  // The size comes from the directory entry, so an oversized file is refused before its bytes are
  // loaded. An empty file is refused with the same error.
  if (info.size < 1 || static_cast<std::int64_t>(info.size) > agent_vendor::kCodexImageByteLimit) {
    throw AgentStateError(kTooLarge);
  }
  return readRegularFile(file);
}

QCoro::Task<Value> CodexImageInput::imageInput(std::string source, bool sharesLocalFiles) const {
  Value item = Value::object();
  // When Codex can read the same disk, the path is sent instead of the bytes, which spares the
  // base64 growth of about a third. The policy and size checks still apply, since readLocalImage
  // is not reached on this branch.
  if (sharesLocalFiles && std::filesystem::path(source).is_absolute()) {
    const std::filesystem::path file = m_policy.checkLocalFile(source);
    const EntryInfo info = entryInfo(file);
    if (info.size < 1 ||
        static_cast<std::int64_t>(info.size) > agent_vendor::kCodexImageByteLimit) {
      throw AgentStateError(kTooLarge);
    }
    item["type"] = "localImage";
    item["path"] = source;
    co_return item;
  }
  std::string url = co_await inlineImageUrl(std::move(source));
  item["type"] = "image";
  item["url"] = std::move(url);
  co_return item;
}

QCoro::Task<std::string> CodexImageInput::inlineImageUrl(std::string source) const {
  if (isDataImage(source)) co_return source;
  if (std::filesystem::path(source).is_absolute()) {
    const std::string bytes = readLocalImage(source);
    co_return "data:" + mimeTypeForPath(source) + ";base64," + base64Encode(bytes);
  }
  const QUrl url(QString::fromStdString(source), QUrl::StrictMode);
  if (!url.isValid() ||
      (url.scheme() != QStringLiteral("https") && url.scheme() != QStringLiteral("http"))) {
    throw AgentStateError("Image attachment URL is not HTTP(S).");
  }
  m_policy.checkAddress(source);
  // Without a downloader no remote image can be fetched, even when the policy accepts its address.
  if (!m_downloader) throw AgentStateError("Image attachment address is not trusted.");
  const DownloadedImage image = co_await m_downloader->download(source);
  co_return "data:" + image.mimeType + ";base64," + base64Encode(image.bytes);
}

QCoro::Task<Value> CodexImageInput::turnInput(std::vector<std::string> images, std::string prompt,
                                              bool sharesLocalFiles) const {
  std::vector<QCoro::Task<Value>> conversions;
  for (const auto& image : images) {
    std::string source = text::trim(image);
    // Each conversion owns its trimmed source, because the tasks outlive this loop and are awaited
    // together below.
    if (!source.empty()) conversions.push_back(imageInput(std::move(source), sharesLocalFiles));
  }
  const bool hasImages = !conversions.empty();
  std::vector<Value> items;
  if (hasImages) items = co_await whenAll(std::move(conversions));
  Value input = Value::array();
  // An entirely blank request still yields a text item, so the array is never empty.
  if (!text::trim(prompt).empty() || !hasImages) {
    Value textItem = Value::object();
    textItem["type"] = "text";
    textItem["text"] = prompt;
    input.push_back(std::move(textItem));
  }
  for (auto& item : items) input.push_back(std::move(item));
  co_return input;
}

QCoro::Task<std::vector<std::string>> CodexImageInput::materializeExecImages(
    std::string folder, std::vector<std::string> sources) const {
  std::vector<std::string> written;
  bool anySource = false;
  for (const auto& raw : sources) {
    std::string source = text::trim(raw);
    if (source.empty()) continue;
    anySource = true;
    const std::string url = co_await inlineImageUrl(source);
    const auto [mimeType, bytes] = decodeDataUrl(url);
    // Numbering counts the files written, not the sources given, so blank entries leave no gap:
    // {"", "/a.png", " ", "/b.jpg"} becomes attachment-0.png and attachment-1.jpg.
    const std::string path = folder + "/attachment-" + std::to_string(written.size()) + "." +
                             extensionForMimeType(mimeType);
    writeFileAtomically(path, bytes, ".writing");
    written.push_back(path);
  }
  if (anySource && written.empty()) {
    throw AgentStateError("Codex could not read the image attachment.");
  }
  co_return written;
}

}  // namespace trevix
