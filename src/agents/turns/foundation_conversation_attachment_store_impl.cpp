/*
 * Turns attachment records into verified local files. prepare() checks the ids and each manifest,
 * names a target after its checksum, and runs prepareTarget() for it, which keeps a matching
 * cached file or reads, hashes and writes the bytes. readBytesFrom() decodes data: locators in
 * memory and fetches the others over HTTP once the origin admits them. Attachments are handled one
 * after another, so the first failure ends the call. Failures that cannot pass have their own
 * error types, and isUnresolvable() tells callers which kind they caught.
 */
#include "agents/turns/foundation_conversation_attachment_store_impl.h"

#include "agents/runtimes/agent_exceptions.h"
#include "base/async/blocking.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/text.h"
#include "net/http_client.h"
#include "platform/paths/rivu_managed_paths.h"

#include <QtCore/QByteArray>

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace trevix {

namespace {

using Store = FoundationConversationAttachmentStoreImpl;

// Throws a type that isUnresolvable() counts as permanent, so a failure that a retry might cure
// must not be raised through here.
[[noreturn]] void attachmentStateFailure(std::string message) {
  throw FoundationAttachmentTransferError(std::move(message));
}

const text::Regex& attachmentSafeSegmentPattern() {
  static const text::Regex pattern("^[A-Za-z0-9._:-]+$");  // immutable once built
  return pattern;
}

// RFC 2397: "data:[<media type>][;base64],<data>".
std::string attachmentDataBytes(std::string_view locator) {
  // For "data:image/png;base64,QUJD" the comma is at 21, so the header is the 16 characters from 5
  // and the payload starts at 22. The caller has matched the scheme "data", which puts the comma
  // at 5 or later, so the subtraction below cannot wrap.
  const std::size_t comma = locator.find(',');
  if (comma == std::string_view::npos) {
    attachmentStateFailure("The attachment transfer scheme is unsupported.");
  }
  const std::string header = text::toLower(locator.substr(5, comma - 5));
  const std::string_view payload = locator.substr(comma + 1);
  // The length test comes first because a header shorter than 7 characters, such as the empty one
  // in "data:,hi", would make the unsigned offset wrap.
  const bool base64 = header.size() >= 7 && header.compare(header.size() - 7, 7, ";base64") == 0;
  // Percent escapes are undone before base64, since padding may be escaped: "QQ%3D%3D" becomes
  // "QQ==" and then "A".
  const QByteArray decoded =
      QByteArray::fromPercentEncoding(QByteArray(payload.data(), qsizetype(payload.size())));
  if (!base64) return decoded.toStdString();
  try {
    // Malformed base64 becomes a transfer error, so callers treat it as permanent instead of as a
    // general Error.
    return base64Decode(decoded.toStdString());
  } catch (const Error&) {
    attachmentStateFailure("The attachment transfer scheme is unsupported.");
  }
}

std::optional<std::string> attachmentLocatorOf(const RivuAttachment& attachment) {
  return attachment.resolvedTransferLocator();
}

}  // namespace

// The base is built before the members, so the message reads the name before it is moved away.
FoundationAttachmentArgumentError::FoundationAttachmentArgumentError(std::string name,
                                                                     std::string value)
    : Error("invalid_argument", name + " must be a safe identifier"),
      m_name(std::move(name)),
      m_value(std::move(value)) {}

FoundationAttachmentHttpError::FoundationAttachmentHttpError(int status, std::string uri)
    : Error("attachment_http_failed",
            "Attachment transfer failed with HTTP " + std::to_string(status) + "."),
      m_status(status),
      m_uri(std::move(uri)) {}

Store::FoundationConversationAttachmentStoreImpl(Clock& clock, Options options)
    : m_clock(clock), m_options(std::move(options)) {}

std::string Store::safeSegment(std::string_view value, std::string_view name) {
  std::string trimmed = text::trim(value);
  const std::size_t length = text::utf16Length(trimmed);
  // Length counts UTF-16 units after trimming. The trimmed form is returned for the path, while
  // the error carries the value as it was given.
  if (length < 1 || length > 160 || !attachmentSafeSegmentPattern().fullMatch(trimmed)) {
    throw FoundationAttachmentArgumentError(std::string(name), std::string(value));
  }
  return trimmed;
}

// The type can only be read by rethrowing. A null pointer means no failure and gives false, and an
// AgentStateError that is not a transfer error also ends in the last branch.
bool Store::isUnresolvable(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const FoundationAttachmentTransferError&) {
    return true;
  } catch (const FoundationAttachmentArgumentError&) {
    return true;
  } catch (...) {
    return false;
  }
}

// The name's suffix wins over the MIME type: "Photo.JPEG" gives "jpeg", not "jpg". "notes." has an
// empty suffix and falls through to the table. The result is part of the cache file name, so
// changing these rules makes files cached under the old name miss.
std::string Store::fileExtension(const RivuAttachment& attachment) {
  static const text::Regex suffixPattern("^[a-z0-9]{1,10}$");  // immutable once built
  if (const std::size_t dot = attachment.name.rfind('.'); dot != std::string::npos) {
    const std::string suffix = text::toLower(attachment.name.substr(dot + 1));
    if (suffixPattern.fullMatch(suffix)) return suffix;
  }
  static constexpr std::pair<std::string_view, std::string_view> kByMimeType[] = {
      {"image/jpeg", "jpg"}, {"image/png", "png"},       {"image/gif", "gif"},
      {"image/webp", "webp"}, {"video/mp4", "mp4"},      {"video/quicktime", "mov"},
      {"application/pdf", "pdf"}};
  const std::string mimeType = text::toLower(attachment.mimeType);
  for (const auto& [type, extension] : kByMimeType) {
    if (mimeType == type) return std::string(extension);
  }
  return {};
}

std::filesystem::path Store::cacheRoot() {
  if (const char* configured = std::getenv("TREVIX_RIVU_CACHE_DIRECTORY")) {
    const std::string trimmed = text::trim(configured);
    // The emptiness test must stay first, because front() on an empty string is undefined.
    if (!trimmed.empty() && trimmed.front() == '/') return trimmed;
  }
  return RivuManagedPathPolicy::resolveRoots().cacheDirectory;
}

QCoro::Task<bool> Store::existingFileMatches(std::filesystem::path file,
                                             std::int64_t expectedByteCount,
                                             std::string checksum) {
  auto check = [file = std::move(file), expectedByteCount, checksum = std::move(checksum)] {
    try {
      const EntryInfo info = entryInfo(file);
      // Comparing the size first spares hashing a file that cannot match.
      if (info.kind != EntryKind::File ||
          info.size != static_cast<std::uint64_t>(expectedByteCount)) {
        return false;
      }
      return sha256FileHex(file) == checksum;
    } catch (const Error&) {
      // A missing or unreadable file counts as no match, which sends prepareTarget() on to fetch
      // the bytes.
      return false;
    }
  };
  co_return co_await runBlocking(std::move(check));
}

QCoro::Task<std::string> Store::readBytes(std::string locator,
                                          std::int64_t expectedByteCount) const {
  // Not a coroutine itself: the arguments move into the task's own frame here, so the task refers
  // to the clock but no longer to this store.
  return readBytesFrom(m_clock, m_options.downloadOrigin, std::move(locator), expectedByteCount);
}

QCoro::Task<std::string> Store::readBytesFrom(Clock& clock,
                                              std::optional<StorageDownloadOrigin> origin,
                                              std::string locator, std::int64_t expected) {
  // The scheme alone, without parsing the whole locator: a data address can be 70 MB long.
  const std::size_t colon = locator.find(':');
  // A locator without a colon gets an empty scheme and is refused below.
  const std::string scheme =
      colon == std::string::npos ? std::string() : text::toLower(locator.substr(0, colon));
  if (scheme == "data") co_return attachmentDataBytes(locator);
  if (scheme != "http" && scheme != "https") {
    attachmentStateFailure("The attachment transfer scheme is unsupported.");
  }
  if (!origin || !origin->admits(locator)) {
    attachmentStateFailure("No trusted adapter can resolve this transfer locator.");
  }
  // A manifest of 1,000 bytes caps the body at 1,000; one of 60,000,000 is held to 52,428,800.
  const auto cap = static_cast<std::size_t>(std::min(expected, kMaximumAttachmentBytes));
  HttpClient client(clock, HttpClient::Limits{.openTimeout = kConnectionTimeout,
                                              .responseTimeout = std::chrono::seconds(30),
                                              .chunkTimeout = std::chrono::seconds(30),
                                              .maxBodyBytes = cap});
  HttpResponse response;
  try {
    HttpRequest request{.method = "GET", .url = locator, .headers = {}, .body = std::nullopt};
    response = co_await client.send(std::move(request));
  } catch (const HttpError& error) {
    // Either the announced length or the bytes received went over the cap. Both are permanent,
    // since the manifest would not change on a retry.
    if (error.kind() == HttpError::Kind::tooLarge) {
      attachmentStateFailure(error.isDeclaredLength()
                                 ? "The attachment response is larger than its manifest."
                                 : "The attachment response exceeded its manifest.");
    }
    if (error.kind() == HttpError::Kind::redirectRefused) {
      attachmentStateFailure("No trusted adapter can resolve this transfer locator.");
    }
    // Other connection failures keep their type, so isUnresolvable() gives false for them and a
    // caller may try again.
    throw;
  }
  if (response.status < 200 || response.status > 299) {
    throw FoundationAttachmentHttpError(response.status, locator);
  }
  co_return std::move(response.body);
}

QCoro::Task<void> Store::prepareTarget(Clock& clock, std::optional<StorageDownloadOrigin> origin,
                                       std::filesystem::path target, std::string locator,
                                       std::int64_t byteCount, std::string checksum,
                                       std::string name) {
  if (co_await existingFileMatches(target, byteCount, checksum)) co_return;
  std::string bytes = co_await readBytesFrom(clock, std::move(origin), locator, byteCount);
  // The bytes move into the worker and back out with their digest, which avoids copying a large
  // payload. Without mutable the capture would be const and the move would turn into a copy.
  auto digest = [bytes = std::move(bytes)]() mutable {
    std::string hex = sha256Hex(bytes);
    return std::make_pair(std::move(bytes), std::move(hex));
  };
  auto [verified, hex] = co_await runBlocking(std::move(digest));
  // The HTTP cap stops only bodies that are too long, so a short one is caught here. For a data:
  // locator this is the first size check.
  if (verified.size() != static_cast<std::size_t>(byteCount) || hex != checksum) {
    attachmentStateFailure("Attachment " + name + " does not match its manifest.");
  }
  // A unique, exclusively created temporary name: a concurrent writer or a planted link at a
  // predictable name is never written through.
  auto write = [target, verified = std::move(verified)] {
    writeFileAtomically(target, verified, ".writing");
  };
  co_await runBlocking(std::move(write));
}

QCoro::Task<FoundationPreparedConversationAttachments> Store::prepare(
    std::vector<RivuAttachment> attachments, std::string messageId, std::string organizationId,
    std::string projectId) {
  const std::filesystem::path folder = m_options.cacheRoot / std::string(kFolderName) /
                                       safeSegment(organizationId, "organizationId") /
                                       safeSegment(projectId, "projectId") /
                                       safeSegment(messageId, "messageId");
  auto makeFolder = [folder] { std::filesystem::create_directories(folder); };
  co_await runBlocking(std::move(makeFolder));

  // Copies: the store may go while this runs; the clock may not.
  Clock& clock = m_clock;
  const std::optional<StorageDownloadOrigin> origin = m_options.downloadOrigin;
  FoundationPreparedConversationAttachments prepared;
  for (const RivuAttachment& attachment : attachments) {
    const std::optional<std::string> checksum = attachment.resolvedChecksumSha256();
    const std::optional<std::string> locator = attachmentLocatorOf(attachment);
    // A missing count becomes 0 and fails the test below together with an empty attachment.
    const std::int64_t byteCount = attachment.byteCount.value_or(0);
    if (!checksum || !locator || byteCount < 1) {
      attachmentStateFailure("Attachment " + attachment.id + " has an incomplete byte manifest.");
    }
    if (byteCount > kMaximumAttachmentBytes) {
      attachmentStateFailure("Attachment " + attachment.name + " is larger than 50 MB.");
    }
    // Within a message folder, equal bytes with the same extension share one file, so a second
    // such attachment finds the first one's result.
    std::string fileName = *checksum;
    if (const std::string extension = fileExtension(attachment); !extension.empty()) {
      fileName += "." + extension;
    }
    const std::filesystem::path target = folder / fileName;
    // The lambda refers to this frame, but calling it copies everything except the clock into
    // prepareTarget()'s own frame, so the started work does not depend on this one.
    const Future<void> preparing = m_preparing.run(target.string(), [&] {
      return prepareTarget(clock, origin, target, *locator, byteCount, *checksum,
                           attachment.name);
    });
    co_await preparing;
    // If an id occurs twice, the later path replaces the earlier one here, while both records stay
    // in the list.
    prepared.localPaths[attachment.id] = target.string();
    prepared.attachments.push_back(attachment);
  }
  co_return prepared;
}

}  // namespace trevix
