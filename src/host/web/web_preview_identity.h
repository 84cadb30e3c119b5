#pragma once

// The name of one web preview window as the library sends it, the window key derived from it, the
// website data store it uses, and the description map that open, reload and describe answer.
//
// Lifetime: plain values. Runs anywhere.

#include "base/time.h"
#include "base/value_fwd.h"

#include <optional>
#include <string>

namespace trevix {

struct WebPreviewWindowIdentity {
  std::string instanceId;
  std::string organizationId;
  std::string projectId;
  std::string surfaceId;
  std::string sourceRevision;
  std::string presentation = "desktop";  // "phone" or "desktop"

  // The source revision takes no part: a newer build of the same instance keeps its window.
  bool sameWindow(const WebPreviewWindowIdentity& other) const;
};

// Reads the five identifiers from the nested "identity" map when there is one, else from the
// top level, and the presentation from the top level only. Throws trevix::Error with an empty
// code (each command answers it under its own fallback code).
WebPreviewWindowIdentity webPreviewIdentityFromArguments(const Value& arguments);

// The compact JSON text of [instanceId, organizationId, projectId, surfaceId, presentation].
std::string webPreviewWindowKey(const WebPreviewWindowIdentity& identity);
Value webPreviewIdentityMap(const WebPreviewWindowIdentity& identity);
// A UUID (upper-case text) over the organization, project and surface alone, each prefixed with
// its UTF-8 length so that ("a", "bc") and ("ab", "c") stay apart: the first 16 bytes of the
// SHA-256 of "<n>:<org><n>:<project><n>:<surface>", no version bits set.
std::string webPreviewWebsiteDataStoreId(const WebPreviewWindowIdentity& identity);

// What a description reports of one record; the viewport is the web view's current size, absent
// when the window has no web view.
struct WebPreviewDescriptionFacts {
  const WebPreviewWindowIdentity& identity;
  const std::string& url;
  std::optional<double> viewportWidth;
  std::optional<double> viewportHeight;
  Instant createdAt;
  std::optional<Instant> loadedAt;
  const std::optional<std::string>& lastFailure;
};
Value webPreviewDescriptionMap(const WebPreviewDescriptionFacts& facts);

// Halves away from zero, as the description and the viewport arguments round.
double roundHalfAwayFromZero(double value);

}  // namespace trevix
