/*
 * Reduces an address to a normalised scheme, host and port and compares such triples for equality.
 * The configured download address and each address to be judged go through the same parser, so
 * both are normalised alike, and an address that yields no triple is refused. Path and query play
 * no part in the match.
 */
#include "net/storage_download_origin.h"

#include "net/http_client.h"

#include <QtCore/QUrl>

namespace trevix {

namespace {

struct ParsedOrigin {
  std::string scheme;
  std::string host;
  int port = 0;
};

std::optional<ParsedOrigin> parsedOriginOf(std::string_view address) {
  if (!HttpClient::isPermittedAddress(address)) return std::nullopt;
  const QUrl url(QString::fromStdString(std::string(address)), QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty()) return std::nullopt;
  const QString scheme = url.scheme().toLower();
  // The port is made explicit here so that addresses with and without it compare equal: an https
  // host without a port and the same host with :443 both give 443.
  return ParsedOrigin{.scheme = scheme.toStdString(),
                      .host = url.host().toLower().toStdString(),
                      .port = url.port(scheme == QStringLiteral("https") ? 443 : 80)};
}

}  // namespace

std::optional<StorageDownloadOrigin> StorageDownloadOrigin::fromAddress(
    std::string_view downloadAddress) {
  const std::optional<ParsedOrigin> parsed = parsedOriginOf(downloadAddress);
  if (!parsed) return std::nullopt;
  return StorageDownloadOrigin(parsed->scheme, parsed->host, parsed->port);
}

bool StorageDownloadOrigin::admits(std::string_view address) const {
  // isPermittedAddress (inside parsedOriginOf) keeps plain http to loopback hosts, and an equal
  // origin means the download address was loopback too.
  const std::optional<ParsedOrigin> parsed = parsedOriginOf(address);
  return parsed && parsed->scheme == m_scheme && parsed->host == m_host && parsed->port == m_port;
}

std::string StorageDownloadOrigin::text() const {
  return m_scheme + "://" + m_host + ":" + std::to_string(m_port);
}

}  // namespace trevix
