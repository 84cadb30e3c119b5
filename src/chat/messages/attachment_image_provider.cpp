/*
 * Decides from the text of an image locator whether the image may be loaded and by which route.
 * Attachments go through resolve(), which tries two locators in turn and treats both as immutable.
 * Other locators that are not data URIs must also pass isPublicHttpsAddress(), which judges a
 * literal address by its range and a name by its form. The functions keep no state.
 */
#include "chat/messages/attachment_image_provider.h"

#include "base/text.h"

#include <QtCore/QString>
#include <QtCore/QUrl>
#include <QtNetwork/QHostAddress>

#include <array>
#include <utility>

namespace trevix {

namespace {

// IPv4 ranges that never reach the public internet: this network, private, shared address
// space, loopback, link-local, benchmarking, and multicast with everything above it.
bool reservedIpv4(quint32 address) {
  struct Range {
    quint32 base;
    int prefix;
  };
  static constexpr std::array<Range, 10> ranges = {{{0x00000000, 8},
                                                    {0x0A000000, 8},
                                                    {0x64400000, 10},
                                                    {0x7F000000, 8},
                                                    {0xA9FE0000, 16},
                                                    {0xAC100000, 12},
                                                    {0xC0000000, 24},
                                                    {0xC0A80000, 16},
                                                    {0xC6120000, 15},
                                                    {0xE0000000, 3}}};
  for (const Range& range : ranges) {
    const quint32 mask = range.prefix == 0 ? 0 : ~quint32(0) << (32 - range.prefix);
    if ((address & mask) == range.base) return true;
  }
  return false;
}

bool publicAddress(const QHostAddress& address) {
  bool mapped = false;
  const quint32 ipv4 = address.toIPv4Address(&mapped);
  if (mapped) return !reservedIpv4(ipv4);
  if (address.protocol() != QAbstractSocket::IPv6Protocol) return false;
  return !(address.isLoopback() || address.isLinkLocal() || address.isSiteLocal() ||
           address.isUniqueLocalUnicast() || address.isMulticast() ||
           address.isEqual(QHostAddress(QHostAddress::AnyIPv6)));
}

bool publicHostName(const QString& host) {
  // A name without a dot, such as "printer", can only be meant for the local network.
  if (host.isEmpty() || !host.contains(QLatin1Char('.'))) return false;
  for (const char* local : {".localhost", ".local", ".internal", ".home.arpa", ".lan"}) {
    if (host.endsWith(QLatin1String(local))) return false;
  }
  return true;
}

}  // namespace

bool AttachmentImageProvider::isPublicHttpsAddress(std::string_view address) {
  const QUrl url(QString::fromUtf8(address.data(), static_cast<qsizetype>(address.size())),
                 QUrl::StrictMode);
  if (!url.isValid() || url.scheme().toLower() != QLatin1String("https")) return false;
  if (!url.userInfo().isEmpty()) return false;
  QString host = url.host().toLower();
  // A trailing dot marks a fully qualified name. It is dropped so that "localhost." is caught by
  // the comparisons that follow.
  if (host.endsWith(QLatin1Char('.'))) host.chop(1);
  if (host.isEmpty() || host == QLatin1String("localhost")) return false;
  QHostAddress literal;
  if (literal.setAddress(host)) return publicAddress(literal);
  return publicHostName(host);
}

std::optional<AttachmentImageSource> AttachmentImageProvider::resolveLocator(
    std::string_view locator, bool immutableAttachment) {
  const std::string text = text::trim(std::string(locator));
  if (text.starts_with("data:")) {
    return AttachmentImageSource{AttachmentImageSource::Kind::embedded, text};
  }
  const QUrl url(QString::fromStdString(text), QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty()) return std::nullopt;
  const QString scheme = url.scheme().toLower();
  if (scheme != QLatin1String("https") && scheme != QLatin1String("http")) return std::nullopt;
  // An attachment returns before the public-host check, so http and private hosts are accepted for
  // it. The same http locator in a markdown image gives none.
  if (immutableAttachment) return AttachmentImageSource{AttachmentImageSource::Kind::cached, text};
  if (!isPublicHttpsAddress(text)) return std::nullopt;
  return AttachmentImageSource{AttachmentImageSource::Kind::network, text};
}

std::optional<AttachmentImageSource> AttachmentImageProvider::resolve(
    const RivuAttachment& attachment) {
  if (const std::optional<std::string> locator = attachment.resolvedTransferLocator()) {
    // A transfer locator that cannot be used falls through to the url instead of ending the
    // search.
    if (auto source = resolveLocator(*locator, true)) return source;
  }
  return resolveLocator(attachment.url, true);
}

}  // namespace trevix
