/*
 * Builds a fresh map of the fallback texts on each call. Lookups must use these exact,
 * case-sensitive keys; the two image failure texts differ in that only the first one suggests a
 * retry.
 */
#include "quilm/lightbox/lightbox_texts.h"

namespace trevix {

QVariantMap LightboxTexts::standardLabels() {
  return {
      {QStringLiteral("close"), QStringLiteral("Close")},
      {QStringLiteral("resetImage"), QStringLiteral("Reset image")},
      {QStringLiteral("retryImage"), QStringLiteral("Retry image")},
      {QStringLiteral("imageUnavailable"),
       QStringLiteral("This image could not be loaded. Check your connection and retry. If it is "
                      "still unavailable, attach the original image again.")},
      {QStringLiteral("imageSourceUnavailable"),
       QStringLiteral("This image has no accessible source. Attach the original image again.")},
  };
}

}  // namespace trevix
