/*
 * Turns a link address from a message into a local path and hands it to a FileRevealer.
 * localPath() does the parsing and can be called without an object; reveal() supplies the home
 * directory and awaits the revealer. An address that is not a local link is a normal "no", while a
 * local link that cannot be used throws.
 */
#include "chat/messages/local_file_link.h"

#include "base/error.h"

#include <QtCore/QString>
#include <QtCore/QUrl>

#include <cctype>
#include <filesystem>
#include <system_error>
#include <utility>

namespace trevix {

namespace {

Error fileLinkError(std::string message) {
  return Error("file_system", std::move(message));
}

// Looks at the link itself and not its target, so a dangling symlink still counts as existing. A
// failed lookup counts as not existing.
bool existsWithoutFollowing(const std::string& path) {
  std::error_code error;
  const auto status = std::filesystem::symlink_status(path, error);
  return !error && std::filesystem::exists(status);
}

// The length of a trailing ":<digits>" or ":<digits>:<digits>", or 0.
std::size_t sourcePositionSuffix(const std::string& path) {
  // Gives the index where the run of digits ending just before `end` begins, or `end` itself when
  // there is no digit.
  const auto digitsBefore = [&path](std::size_t end) {
    std::size_t start = end;
    while (start > 0 && std::isdigit(static_cast<unsigned char>(path[start - 1]))) --start;
    return start;
  };
  std::size_t start = digitsBefore(path.size());
  if (start == path.size() || start == 0 || path[start - 1] != ':') return 0;
  const std::size_t line = start - 1;
  const std::size_t column = digitsBefore(line);
  // For "/a/b.cc:12:5" the last colon is at 10 and the one before it at 7, so 12 - 7 = 5
  // characters go. For "/a/b.cc:12" there is no second number, and the line below gives 10 - 7 =
  // 3.
  if (column < line && column > 0 && path[column - 1] == ':') return path.size() - (column - 1);
  return path.size() - line;
}

}  // namespace

LocalFileLink::LocalFileLink(std::shared_ptr<FileRevealer> revealer, Environment environment)
    : m_revealer(std::move(revealer)), m_environment(std::move(environment)) {}

std::optional<std::string> LocalFileLink::localPath(std::string_view address,
                                                    const std::optional<std::string>& home) {
  const QUrl url(QString::fromUtf8(address.data(), static_cast<qsizetype>(address.size())));
  const QString scheme = url.scheme().toLower();
  const QString encodedPath = url.path(QUrl::FullyEncoded);
  // Without a scheme, only an absolute or "~/" path counts. The authority test keeps out addresses
  // such as "//host/share", which also start with a slash.
  const bool local =
      scheme == QLatin1String("file") ||
      (scheme.isEmpty() && !url.hasFragment() && url.authority().isEmpty() &&
       (encodedPath.startsWith(QLatin1Char('/')) || encodedPath.startsWith(QLatin1String("~/"))));
  if (!local) return std::nullopt;
  const QString host = url.host().toLower();
  if (!url.authority().isEmpty() && !host.isEmpty() && host != QLatin1String("localhost")) {
    throw fileLinkError("The file link is not a local Mac path.");
  }
  // Decoded after the tests above, so "%20" in the link becomes a space in the file name.
  std::string path = QUrl::fromPercentEncoding(encodedPath.toUtf8()).toStdString();
  if (path.starts_with("~/")) {
    if (!home || home->empty()) throw fileLinkError("The home directory is unavailable.");
    path = *home + "/" + path.substr(2);
  }
  if (!path.starts_with("/")) throw fileLinkError("The file link needs an absolute path.");
  // The name is tried whole first, so a file really called "notes:12" keeps its ending. The
  // shortened path is not looked up again here.
  if (!existsWithoutFollowing(path)) {
    if (const std::size_t suffix = sourcePositionSuffix(path)) path.resize(path.size() - suffix);
  }
  return path;
}

QCoro::Task<bool> LocalFileLink::reveal(std::string address) {
  const std::optional<std::string> path =
      localPath(address, m_environment ? m_environment("HOME") : std::nullopt);
  if (!path) co_return false;
  // The copy keeps the revealer alive until its reveal has finished.
  const std::shared_ptr<FileRevealer> revealer = m_revealer;
  if (!revealer) throw fileLinkError("Finder could not reveal the file: no file manager");
  co_await revealer->reveal(*path);
  co_return true;
}

}  // namespace trevix
