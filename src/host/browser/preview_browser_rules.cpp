/*
 * Decides what the embedded browser may do from the addresses and values passed in, and keeps no
 * state between calls. Link, new window and media decisions rest on one origin test; origin keys
 * are built from the same lower-cased parts, so same-origin addresses share a key. The camera
 * functions form a round trip: the bridge script posts a request, the parser checks its shape, and
 * the reply script settles the promise that waits in the page.
 */
#include "browser/preview_browser_rules.h"

#include "base/channels/channel_error.h"
#include "base/crypto.h"
#include "base/value.h"

#include <QtCore/QUuid>


namespace trevix {

namespace {

int defaultedPort(const QUrl& url) {
  // QUrl gives -1 for an address that names no port, so an https address without one compares
  // equal to the same address with 443.
  if (url.port() >= 0) return url.port();
  return url.scheme().toLower() == QStringLiteral("https") ? 443 : 80;
}

bool isHttp(const QUrl& url) {
  const QString scheme = url.scheme().toLower();
  return scheme == QStringLiteral("http") || scheme == QStringLiteral("https");
}

bool goesToDesktop(const QUrl& url) {
  const QString scheme = url.scheme().toLower();
  return isHttp(url) || scheme == QStringLiteral("mailto") || scheme == QStringLiteral("tel");
}

// Counts as JavaScript does: a character outside the basic plane takes two units.
std::size_t utf16Length(const std::string& text) {
  return static_cast<std::size_t>(QString::fromStdString(text).size());
}

}  // namespace

std::string previewBrowserStoreId(std::string_view profile) {
  const QString text = QString::fromUtf8(profile.data(), static_cast<qsizetype>(profile.size()));
  // Text that does not parse gives a null UUID. Case is ignored in the comparison below, so
  // upper-case and lower-case spellings of one UUID name the same store.
  const QUuid given = QUuid::fromString(text);
  // Only the standard text form counts: braces or other spellings are hashed like any text.
  if (!given.isNull() && given.toString(QUuid::WithoutBraces).compare(text, Qt::CaseInsensitive) == 0) {
    return given.toString(QUuid::WithoutBraces).toStdString();
  }
  // The raw digest has 32 bytes, of which the first 16 are used. Changing this derivation would
  // point existing profiles at other stores.
  const std::string digest = sha256Raw(profile);
  const QUuid derived = QUuid::fromRfc4122(QByteArray(digest.data(), 16));
  return derived.toString(QUuid::WithoutBraces).toStdString();
}

bool isPreviewSameOrigin(const QUrl& a, const QUrl& b) {
  // Testing only A for http or https is enough, because the schemes must also be equal.
  if (a.scheme().isEmpty() || b.scheme().isEmpty() || !isHttp(a)) return false;
  if (a.host().isEmpty() || b.host().isEmpty()) return false;
  return a.scheme().toLower() == b.scheme().toLower() &&
         a.host().toLower() == b.host().toLower() && defaultedPort(a) == defaultedPort(b);
}

QUrl previewLoadAddress(const Value& argument) {
  const ChannelError invalid("invalid-url", "Preview address is invalid.");
  if (!argument.is_string()) throw invalid;
  const QString text = QString::fromStdString(argument.get<std::string>());
  const QUrl url(text, QUrl::StrictMode);
  // The scheme as written: QUrl lower-cases it, so it is read from the text itself.
  const bool http = text.startsWith(QStringLiteral("http:")) || text.startsWith(QStringLiteral("https:"));
  // The host test catches text such as "http:page", which has the right prefix but names no host.
  if (!url.isValid() || !http || url.host().isEmpty()) throw invalid;
  return url;
}

bool previewLinkLeavesView(const QUrl& target, bool linkActivated, bool mainFrame,
                           const QUrl& current) {
  if (!linkActivated || !mainFrame || target.isEmpty() || !goesToDesktop(target)) return false;
  // With no page shown yet there is no origin to leave, so the link stays in the view.
  if (current.isEmpty()) return false;
  // The target goes first: a mailto or tel address fails the http test there, so it counts as
  // another origin and leaves.
  return !isPreviewSameOrigin(target, current);
}

PreviewNewWindow previewNewWindowDecision(const QUrl& target, bool userInitiated,
                                          const QUrl& current) {
  // Must come before the scheme test, which would drop this address.
  if (target == QUrl(QStringLiteral("about:blank"))) return PreviewNewWindow::loadInPlace;
  if (target.isEmpty() || !goesToDesktop(target)) return PreviewNewWindow::drop;
  if (isHttp(target) && !current.isEmpty() && isPreviewSameOrigin(target, current)) {
    return PreviewNewWindow::loadInPlace;
  }
  return userInitiated ? PreviewNewWindow::openOnDesktop : PreviewNewWindow::drop;
}

bool previewMediaGranted(const PreviewMediaRequest& request) {
  if (!request.cameraOrMicrophone || !request.mediaAccessEnabled || !request.mediaOrigin) {
    return false;
  }
  // Both the asking frame and the main frame must match the loaded origin, so a frame from
  // elsewhere inside the loaded page is refused.
  if (!isPreviewSameOrigin(*request.mediaOrigin, request.requestOrigin) ||
      !isPreviewSameOrigin(*request.mediaOrigin, request.current)) {
    return false;
  }
  // No recorded answer refuses just like a "no"; a caller that wants to ask the user must look at
  // `consent` itself.
  return request.consent.value_or(false);
}

std::string previewOriginKey(const QUrl& url) {
  return url.scheme().toLower().toStdString() + "://" + url.host().toLower().toStdString() + ":" +
         std::to_string(defaultedPort(url));
}

std::optional<PreviewCameraRequest> previewCameraRequest(const Value& body) {
  if (!body.is_object()) return std::nullopt;
  const auto document = body.find("documentId");
  const auto id = body.find("id");
  const auto operation = body.find("operation");
  if (document == body.end() || !document->is_string() || id == body.end() ||
      operation == body.end() || !operation->is_string()) {
    return std::nullopt;
  }
  // The page's numbers come over as reals; only whole ones are request numbers.
  std::int64_t number = 0;
  if (id->is_number_integer()) {
    number = id->get<std::int64_t>();
  } else if (id->is_number_float()) {
    const double real = id->get<double>();
    // A fraction is lost in the round trip: 2.5 becomes 2, which differs, and is turned down,
    // while 3.0 passes as 3.
    if (real != static_cast<double>(static_cast<std::int64_t>(real))) return std::nullopt;
    number = static_cast<std::int64_t>(real);
  } else {
    return std::nullopt;
  }
  std::string documentId = document->get<std::string>();
  if (utf16Length(documentId) > 64) return std::nullopt;
  return PreviewCameraRequest{std::move(documentId), number, operation->get<std::string>()};
}

std::string previewCameraReplyScript(const PreviewCameraRequest& request, bool allowed) {
  const Value reply{{"documentId", request.documentId}, {"id", request.id}, {"allowed", allowed}};
  // The optional call makes the script do nothing in a document that has no bridge.
  return "window.TrevixPreviewMediaPermissions?.receive(" + toJson(reply) + ");";
}

std::string previewBrowserGlobalsScript(std::string_view libraryScript) {
  return "window.TrevixPreviewDismiss={postMessage:m=>window.webkit.messageHandlers."
         "TrevixPreviewDismiss.postMessage(m)};window.TrevixPreviewReadiness={postMessage:m=>"
         "window.webkit.messageHandlers.TrevixPreviewReadiness.postMessage(m)};" +
         std::string(libraryScript);
}

std::string previewBrowserMediaBridgeScript() {
  // The document id is four random 32-bit numbers joined by dashes, at most 4 x 10 + 3 = 43
  // characters, which fits the parser's limit of 64. It lets receive() ignore an answer meant for
  // an earlier document. An entry leaves `pending` before its promise is settled, so a late or
  // repeated reply finds nothing.
  return R"JS((function(){
if(window.TrevixPreviewMediaPermissions||window.top!==window)return;
var r=new Uint32Array(4);crypto.getRandomValues(r);
var documentId=Array.prototype.join.call(r,"-");
var pending={},counter=0;
window.TrevixPreviewMediaPermissions=Object.freeze({
request:function(operation){return new Promise(function(resolve,reject){
var id=++counter;
var timer=setTimeout(function(){delete pending[id];reject(new Error("Permission request timed out"));},120000);
pending[id]={resolve:resolve,timer:timer};
window.webkit.messageHandlers.TrevixPreviewMediaPermissions.postMessage({documentId:documentId,id:id,operation:operation});
});},
receive:function(reply){
if(!reply||reply.documentId!==documentId)return;
var entry=pending[reply.id];if(!entry)return;
delete pending[reply.id];clearTimeout(entry.timer);entry.resolve(reply.allowed);
}});
})();)JS";
}

}  // namespace trevix
