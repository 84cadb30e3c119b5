/*
 * Turns the design page's address into a short label, a themed address and a preview key.
 */
#include "preview/screens/design_preview_resource.h"

#include <QtCore/QString>
#include <QtCore/QUrl>
#include <QtCore/QUrlQuery>

namespace trevix {

std::string DesignPreviewResource::hostLabel() const {
  // Strict parsing rejects malformed text; a relative address such as "rivu/page" parses but has
  // no host, so it too comes back whole.
  const QUrl url(QString::fromStdString(m_address), QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty()) return m_address;
  return url.host().toStdString();
}

std::string DesignPreviewResource::themedAddress(const std::string& address, bool dark) {
  const QString trimmed = QString::fromStdString(address).trimmed();
  if (trimmed.isEmpty()) return {};
  QUrl url(trimmed);
  QUrlQuery query(url);
  // Old theme items go first so repeated theming never stacks them: "?a=1&trevixTheme=light" for
  // dark gives "?a=1&trevixTheme=dark&trevixThemeRevision=0".
  query.removeAllQueryItems(QStringLiteral("trevixTheme"));
  query.removeAllQueryItems(QStringLiteral("trevixThemeRevision"));
  query.addQueryItem(QStringLiteral("trevixTheme"), dark ? QStringLiteral("dark")
                                                         : QStringLiteral("light"));
  query.addQueryItem(QStringLiteral("trevixThemeRevision"), QStringLiteral("0"));
  url.setQuery(query);
  return url.toString(QUrl::FullyEncoded).toStdString();
}

std::string DesignPreviewResource::previewKey(const std::string& themedAddress) {
  return "design:" + themedAddress;
}

}  // namespace trevix
