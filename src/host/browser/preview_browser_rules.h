#pragma once

// The rules of the embedded preview browser that need no browser engine: which persistent store a
// profile names, the origin rule, the addresses "load" takes, where links and new windows go,
// which camera and microphone requests are granted, the page's camera requests and their
// replies, and the page bridge's document-start scripts.

#include "base/value_fwd.h"

#include <QtCore/QUrl>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace trevix {

// The store of a profile: the profile itself when it is a UUID in its standard text form, else
// the UUID whose 16 bytes are the first 16 bytes of the SHA-256 digest of its UTF-8 bytes, taken
// as they are. Lower-case standard text.
std::string previewBrowserStoreId(std::string_view profile);

// Both with a scheme and a host, A's scheme http or https; schemes and hosts equal lower-cased,
// and ports equal with 443 for https and 80 for any other scheme filled in.
bool isPreviewSameOrigin(const QUrl& a, const QUrl& b);

// "load"'s argument: a text that parses as an address whose scheme is exactly "http" or
// "https" as written. Throws ChannelError "invalid-url" otherwise.
QUrl previewLoadAddress(const Value& argument);

// A main-frame link to another origin leaves the view for the desktop's browser; every other
// navigation stays.
bool previewLinkLeavesView(const QUrl& target, bool linkActivated, bool mainFrame,
                           const QUrl& current);

enum class PreviewNewWindow { loadInPlace, openOnDesktop, drop };

// A page's request for a new window: a same-origin http or https address and "about:blank" load
// in the view; another origin, "mailto" and "tel" go to the desktop only when the user started the
// request; everything else (javascript:, file:, data:, no address) is dropped.
PreviewNewWindow previewNewWindowDecision(const QUrl& target, bool userInitiated,
                                          const QUrl& current);

// What a camera or microphone request is checked against.
struct PreviewMediaRequest {
  QUrl requestOrigin;
  bool cameraOrMicrophone = false;  // false for any other capture (the desktop's screen, ...)
  bool mediaAccessEnabled = false;
  std::optional<QUrl> mediaOrigin;  // the address last loaded with "load"
  QUrl current;                     // the main frame's address
  std::optional<bool> consent;      // the user's recorded answer for the origin
};

// Granted only while media access is enabled, to the origin that was loaded while the main frame
// still shows it, and only after the user allowed that origin.
bool previewMediaGranted(const PreviewMediaRequest& request);

// An origin as a key: "scheme://host:port", lower-cased, the default port filled in.
std::string previewOriginKey(const QUrl& url);

// A camera request the page posted: {documentId (text, at most 64 characters), id (integer),
// operation (text)}; absent when the body is anything else.
struct PreviewCameraRequest {
  std::string documentId;
  std::int64_t id = 0;
  std::string operation;
};
std::optional<PreviewCameraRequest> previewCameraRequest(const Value& body);

// The script that hands the page its answer.
std::string previewCameraReplyScript(const PreviewCameraRequest& request, bool allowed);

// Message handler names the page reaches.
inline constexpr const char* kPreviewDismissHandler = "TrevixPreviewDismiss";
inline constexpr const char* kPreviewReadinessHandler = "TrevixPreviewReadiness";
inline constexpr const char* kPreviewMediaHandler = "TrevixPreviewMediaPermissions";
inline constexpr const char* kPreviewCloseMessage = "trevix-code:close-preview";

// The two globals, then the library's page script (run at document start in the main frame).
std::string previewBrowserGlobalsScript(std::string_view libraryScript);
// The promise-based camera permission bridge; requests not answered in 120 s are rejected.
std::string previewBrowserMediaBridgeScript();

}  // namespace trevix
