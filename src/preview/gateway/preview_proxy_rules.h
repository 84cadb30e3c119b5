#pragma once

// What the preview gateway changes in what it forwards: the upstream address of a request, the
// request and answer headers it drops or rewrites, which requests are revalidated assets, where
// the client script goes into a page, and how the toolkit's web bootstrap script is adjusted.
// Pure functions of their arguments.

#include "net/http_client.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevix {

class PreviewProxyRules {
 public:
  PreviewProxyRules() = delete;

  static bool isHopByHop(std::string_view lowerName);
  // GET or HEAD of a static asset by its extension, but never a bootstrap or service worker
  // script of the toolkit's web build.
  static bool isRevalidatableAsset(std::string_view method, std::string_view path);

  // The upstream's scheme, host and port, its path without a trailing "/" followed by the
  // request's path, and the request's query (else the upstream's own).
  static std::string upstreamFor(const std::string& upstream, std::string_view requestTarget);
  // "scheme://host[:port]" of an address.
  static std::string originOf(const std::string& url);
  // The port of an address, the scheme's default when it names none.
  static int portOf(const std::string& url);

  // The cookie header's values joined with "; ", without empty pieces and the gateway's own
  // session cookie; nothing when nothing is left.
  static std::optional<std::string> sanitizedCookie(const std::vector<std::string>& values);
  // An upstream cookie that may reach the browser: no line break, a name, not the gateway's
  // session cookie, and no Domain attribute; nothing when it must be dropped.
  static std::optional<std::string> sanitizedUpstreamSetCookie(std::string_view value);
  // A location on the upstream's own host and port becomes relative.
  static std::string rewrittenLocation(const std::string& location, const std::string& upstream);

  struct RequestRules {
    bool asset = false;
    bool preservePublicHost = false;
    std::string upstreamOrigin;
  };
  static HttpHeaders requestHeaders(const HttpHeaders& browser, const RequestRules& rules);
  static HttpHeaders responseHeaders(const HttpHeaders& upstream, const std::string& upstreamUrl);
  // The upstream WebSocket handshake's headers (its own sec-websocket- headers come from the
  // socket); repeated names are joined with ",".
  static HttpHeaders webSocketHeaders(const HttpHeaders& browser,
                                      const std::string& upstreamOrigin);
  static std::vector<std::string> offeredSubprotocols(const std::vector<std::string>& values);

  // The media type of a content-type header, lower case, without parameters.
  static std::string mediaType(std::string_view contentType);
  static bool isBootstrapScript(std::string_view path, int status, std::string_view contentType,
                                bool preservePublicHost);

  // <script src="/.trevix/live-preview/client.js[?loading=flutter]"
  //   data-trevix-preview-state="[revision, port]"></script>
  static std::string clientScriptElement(const std::optional<std::string>& sourceRevision,
                                         int upstreamPort, bool preservePublicHost);
  static bool hasClientScript(std::string_view html);
  // After the first head start tag, else before the last "</body>", else at the end.
  static std::string injectClientScript(std::string_view html, std::string_view element);

  // The app id of the toolkit's web build for an upstream address: the MD5 digest of the
  // address in standard, padded base64.
  static std::string appId(std::string_view upstreamAddress);
  // A larger request pool, a loader that forgets pending modules before each retry, and the app
  // id of this upstream; each step changes only its first match.
  static std::string prepareAppBootstrap(std::string_view text, std::string_view appId);
};

}  // namespace trevix
