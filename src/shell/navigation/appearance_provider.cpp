/*
 * Resolves dark or light from two stored values, the system brightness and an optional override,
 * and notifies after a change. The theme parameter of an address is parsed apart from that state.
 */
#include "shell/navigation/appearance_provider.h"

#include <QtCore/QString>
#include <QtCore/QUrl>
#include <QtCore/QUrlQuery>

namespace trevix {

AppearanceProviderImpl::AppearanceProviderImpl(bool systemDark, std::optional<bool> userOverride)
    : m_systemDark(systemDark), m_userOverride(userOverride) {}

void AppearanceProviderImpl::updateSystemBrightness(bool dark) {
  // A repeated report of the same brightness must return here, or it would discard the user's
  // override.
  if (dark == m_systemDark) return;
  m_systemDark = dark;
  m_userOverride.reset();
  notifyListeners();
}

void AppearanceProviderImpl::toggle() {
  // isDark() is read before the assignment: a dark system without an override gives false, the
  // next toggle true.
  m_userOverride = !isDark();
  notifyListeners();
}

std::optional<bool> AppearanceTheme::preferenceForUri(std::string_view address) {
  const QUrl url(QString::fromUtf8(address.data(), static_cast<qsizetype>(address.size())));
  const QUrlQuery query(url);
  const QString key = QStringLiteral("trevixTheme");
  if (!query.hasQueryItem(key)) return std::nullopt;
  const QString value = query.queryItemValue(key, QUrl::FullyDecoded);
  if (value == QStringLiteral("dark")) return true;
  if (value == QStringLiteral("light")) return false;
  return std::nullopt;
}

}  // namespace trevix
