/*
 * Reads the identity of a preview window from request arguments and derives from it the names
 * other code uses: the window key, the website data store id and the description map. The
 * identifiers are trimmed and checked once on reading, and the derivations take them as they are.
 * Two notions of sameness live side by side: the window key covers instance and presentation,
 * while the data store id leaves both out.
 */
#include "web/web_preview_identity.h"

#include "base/crypto.h"
#include "base/error.h"
#include "base/text.h"
#include "base/value.h"

#include <QtCore/QString>
#include <QtCore/QTextBoundaryFinder>

#include <cmath>

namespace trevix {

namespace {

constexpr std::size_t kMaxIdentifierCharacters = 512;

// Counts grapheme clusters, so a letter followed by a combining accent is one character although
// it takes several bytes. toNextBoundary answers -1 past the end, which stops the loop.
std::size_t perceivedCharacters(const std::string& text) {
  const QString unicode = QString::fromStdString(text);
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, unicode);
  std::size_t count = 0;
  while (finder.toNextBoundary() > 0) ++count;
  return count;
}

// The length is checked after trimming, so surrounding blanks do not count towards the 512, and a
// text of blanks only is refused as empty.
std::string identifier(const Value& source, const char* key) {
  const auto found = source.find(key);
  if (found == source.end() || !found->is_string()) {
    throw Error("", std::string("Web preview identity requires ") + key + ".");
  }
  std::string text = text::trim(found->get<std::string>());
  if (text.empty() || perceivedCharacters(text) > kMaxIdentifierCharacters) {
    throw Error("", std::string("Web preview identity ") + key + " must contain 1\u2013512 characters.");
  }
  return text;
}

}  // namespace

// Compares the same five fields that webPreviewWindowKey writes; a field added to one must be
// added to the other, or equal windows would get different keys.
bool WebPreviewWindowIdentity::sameWindow(const WebPreviewWindowIdentity& other) const {
  return instanceId == other.instanceId && organizationId == other.organizationId &&
         projectId == other.projectId && surfaceId == other.surfaceId &&
         presentation == other.presentation;
}

WebPreviewWindowIdentity webPreviewIdentityFromArguments(const Value& arguments) {
  const auto nested = arguments.find("identity");
  const Value& source =
      nested != arguments.end() && nested->is_object() ? *nested : arguments;
  WebPreviewWindowIdentity identity;
  identity.instanceId = identifier(source, "instanceId");
  identity.organizationId = identifier(source, "organizationId");
  identity.projectId = identifier(source, "projectId");
  identity.surfaceId = identifier(source, "surfaceId");
  identity.sourceRevision = identifier(source, "sourceRevision");
  // An absent or non-text presentation is not an error and leaves the struct's default, "desktop".
  const auto presentation = arguments.find("presentation");
  if (presentation != arguments.end() && presentation->is_string()) {
    // Lower-cased, never trimmed: " phone" is refused.
    const std::string lowered = text::toLower(presentation->get<std::string>());
    if (lowered != "phone" && lowered != "desktop") {
      throw Error("", "Web preview presentation must be phone or desktop.");
    }
    identity.presentation = lowered;
  }
  return identity;
}

// JSON quoting keeps the parts apart even when an identifier contains a comma or a quote, which a
// plain join would not.
std::string webPreviewWindowKey(const WebPreviewWindowIdentity& identity) {
  return toJson(Value::array({identity.instanceId, identity.organizationId, identity.projectId,
                              identity.surfaceId, identity.presentation}));
}

Value webPreviewIdentityMap(const WebPreviewWindowIdentity& identity) {
  return Value{{"instanceId", identity.instanceId},
               {"organizationId", identity.organizationId},
               {"projectId", identity.projectId},
               {"surfaceId", identity.surfaceId},
               {"sourceRevision", identity.sourceRevision},
               {"presentation", identity.presentation},
               {"key", webPreviewWindowKey(identity)}};
}

// Since instance and presentation are left out, the phone and desktop windows of one surface get
// the same store. For "a", "bc" and "s" the hashed text is "1:a2:bc1:s"; changing that form would
// give every surface a new store id.
std::string webPreviewWebsiteDataStoreId(const WebPreviewWindowIdentity& identity) {
  std::string text;
  for (const std::string* part :
       {&identity.organizationId, &identity.projectId, &identity.surfaceId}) {
    text += std::to_string(part->size()) + ":" + *part;
  }
  std::string hex = text::toUpper(toHex(sha256Raw(text).substr(0, 16)));
  // Inserting from the back keeps the earlier positions valid and splits the 32 digits into groups
  // of 8, 4, 4, 4 and 12.
  for (const std::size_t at : {20, 16, 12, 8}) hex.insert(at, "-");
  return hex;
}

// 2.5 gives 3 and -2.5 gives -3, whatever rounding mode is set.
double roundHalfAwayFromZero(double value) {
  return std::round(value);
}

// The facts hold references to the identity, url and failure, so the record they come from must
// live until this returns.
Value webPreviewDescriptionMap(const WebPreviewDescriptionFacts& facts) {
  const auto millisecondText = [](Instant at) {
    return Instant::fromMillisecondsSinceEpoch(at.millisecondsSinceEpoch()).toIso8601();
  };
  // A window without a web view reports a size of 0.
  const auto rounded = [](std::optional<double> size) -> std::int64_t {
    return size ? static_cast<std::int64_t>(roundHalfAwayFromZero(*size)) : 0;
  };
  Value map{{"identity", webPreviewIdentityMap(facts.identity)},
            {"url", facts.url},
            {"viewportWidth", rounded(facts.viewportWidth)},
            {"viewportHeight", rounded(facts.viewportHeight)},
            {"loaded", facts.loadedAt.has_value()},
            {"createdAt", millisecondText(facts.createdAt)}};
  // These two keys are left out when there is nothing to report; "loaded" is present either way.
  if (facts.loadedAt) map["loadedAt"] = millisecondText(*facts.loadedAt);
  if (facts.lastFailure) map["lastFailure"] = *facts.lastFailure;
  return map;
}

}  // namespace trevix
