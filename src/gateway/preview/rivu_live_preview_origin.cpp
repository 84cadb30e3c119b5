/*
 * Vets live preview addresses: the address is parsed strictly, then its host is matched against a
 * configured parent domain.
 */
#include "gateway/preview/rivu_live_preview_origin.h"

#include "base/text.h"

#include <QtCore/QUrl>

namespace trevix {

bool RivuLivePreviewOrigin::accepts(std::string_view uri, std::string_view quickTunnelDomain) {
  const QUrl url(QString::fromUtf8(uri.data(), static_cast<qsizetype>(uri.size())),
                 QUrl::StrictMode);
  return url.isValid() && url.scheme() == QStringLiteral("https") && url.userInfo().isEmpty() &&
         url.port(443) == 443 && liesBelow(url.host().toStdString(), quickTunnelDomain);
}

bool RivuLivePreviewOrigin::liesBelow(std::string_view host, std::string_view domain) {
  if (domain.empty()) return false;
  const std::string lowered = text::toLower(host);
  const std::string suffix = "." + text::toLower(domain);
  // With domain "relay.test", "x.relay.test" passes; "relay.test" and "xrelay.test" fail, because
  // the suffix starts with a dot and something must precede it.
  return lowered.size() > suffix.size() && lowered.ends_with(suffix);
}

}  // namespace trevix
