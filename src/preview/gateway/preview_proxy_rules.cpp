/*
 * Rewrites what passes between a browser and the preview upstream: addresses, header lists,
 * cookies, redirects, pages and bootstrap scripts. The header functions lower each name before
 * comparing it, then hand cookies and redirects to the sanitizing and rewriting functions, so
 * request, answer and WebSocket traffic follow the same cookie rules. For pages,
 * clientScriptElement builds the tag, hasClientScript detects one already present, and
 * injectClientScript chooses its place. Nothing is kept between calls except constant tables and
 * compiled patterns, so the functions need no set order.
 */
#include "preview/gateway/preview_proxy_rules.h"

#include "base/crypto.h"
#include "base/text.h"
#include "base/value.h"
#include "preview/gateway/http_text_p.h"
#include "preview/gateway/preview_asset_cache.h"
#include "preview/pages/page_text.h"

#include <QtCore/QUrl>

#include <array>
#include <map>

namespace trevix {

namespace {

// These headers describe a single connection, so the ones received on one side of the proxy must
// not be repeated on the other. Entries are lower case because the lookup is an exact match.
constexpr std::array<std::string_view, 8> kHopByHop = {
    "connection", "keep-alive", "proxy-authenticate", "proxy-authorization",
    "te",         "trailer",    "transfer-encoding",  "upgrade"};

// Extensions are lower case and have no dot, which is the form isRevalidatableAsset compares
// against.
constexpr std::array<std::string_view, 15> kAssetExtensions = {
    "js",  "mjs", "css", "wasm", "png",   "jpg", "jpeg", "webp",
    "svg", "gif", "ico", "woff", "woff2", "ttf", "otf"};

// Filtered in both directions: sanitizedCookie keeps it from the upstream, and
// sanitizedUpstreamSetCookie keeps the upstream from replacing it in the browser.
constexpr std::string_view kSessionCookie = "trevix_preview_session";

QUrl parsedUrl(const std::string& url) {
  return QUrl(QString::fromStdString(url));
}

// QUrl returns an IPv6 host without its brackets, so a colon in the host means they must be put
// back: "::1" with port 5000 becomes "[::1]:5000". A port of -1 means the address names none, and
// none is added.
std::string authorityOf(const QUrl& url) {
  std::string host = url.host(QUrl::FullyEncoded).toStdString();
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return url.port() >= 0 ? host + ":" + std::to_string(url.port()) : host;
}

std::string joined(const std::vector<std::string>& values, std::string_view separator) {
  std::string result;
  for (const std::string& value : values) {
    // The separator depends on the result so far, not on the position, so leading empty values
    // leave no stray separator: "", "a" gives "a".
    if (!result.empty()) result += separator;
    result += value;
  }
  return result;
}

// The name to look for must already be lower case, since only the header's own name is lowered
// here. Repeated headers come back in their original order.
std::vector<std::string> valuesOf(const HttpHeaders& headers, std::string_view lowerName) {
  std::vector<std::string> values;
  for (const auto& [name, value] : headers) {
    if (http::lower(name) == lowerName) values.push_back(value);
  }
  return values;
}

// The last "</body>" of a page, found without regard to case.
std::size_t lastBodyEnd(std::string_view html) {
  // The offset found in the lowered copy is used to cut the original page, so lowering must not
  // change the length of the text.
  const std::string lowered = http::lower(html);
  return lowered.rfind("</body>");
}

}  // namespace

bool PreviewProxyRules::isHopByHop(std::string_view lowerName) {
  return std::find(kHopByHop.begin(), kHopByHop.end(), lowerName) != kHopByHop.end();
}

// The path must come without its query: "/app.js?v=1" would yield the extension "js?v=1" and match
// nothing. Likewise "/v1.2/page" yields "2/page", so a dot in a directory name does not make an
// asset.
bool PreviewProxyRules::isRevalidatableAsset(std::string_view method, std::string_view path) {
  if (method != "GET" && method != "HEAD") return false;
  // These scripts are ruled out before the extension test, which would otherwise accept them as
  // "js". "/flutter_bootstrap.js" needs its own test because an underscore, not a dot, precedes
  // "bootstrap".
  if (path.ends_with(".bootstrap.js") || path.ends_with("/flutter_bootstrap.js") ||
      path.ends_with("/flutter_service_worker.js")) {
    return false;
  }
  const std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string extension = http::lower(path.substr(dot + 1));
  return std::find(kAssetExtensions.begin(), kAssetExtensions.end(), extension) !=
         kAssetExtensions.end();
}

std::string PreviewProxyRules::upstreamFor(const std::string& upstream,
                                           std::string_view requestTarget) {
  const QUrl base = parsedUrl(upstream);
  std::string basePath = base.path(QUrl::FullyEncoded).toStdString();
  while (basePath.ends_with('/')) basePath.pop_back();
  const std::size_t question = requestTarget.find('?');
  std::string address = base.scheme().toStdString() + "://" + authorityOf(base) + basePath +
                        std::string(requestTarget.substr(0, question));
  // A question mark alone counts as a query, so "/a?" does not fall back to the upstream's query.
  if (question != std::string_view::npos) {
    address += "?" + std::string(requestTarget.substr(question + 1));
  } else if (base.hasQuery()) {
    address += "?" + base.query(QUrl::FullyEncoded).toStdString();
  }
  return address;
}

std::string PreviewProxyRules::originOf(const std::string& url) {
  const QUrl parsed = parsedUrl(url);
  return parsed.scheme().toStdString() + "://" + authorityOf(parsed);
}

int PreviewProxyRules::portOf(const std::string& url) {
  const QUrl parsed = parsedUrl(url);
  return parsed.port(parsed.scheme() == QStringLiteral("https") ? 443 : 80);
}

std::optional<std::string> PreviewProxyRules::sanitizedCookie(
    const std::vector<std::string>& values) {
  std::vector<std::string> kept;
  // Joining first lets several cookie headers be split as one list: "a=1;
  // trevix_preview_session=x" and "b=2" become "a=1; b=2". The "=" in the comparison keeps cookies
  // whose names merely begin with the session cookie's name.
  for (const std::string& piece : text::split(joined(values, "; "), ';')) {
    std::string trimmed = http::trim(piece);
    if (trimmed.empty() || trimmed.starts_with(std::string(kSessionCookie) + "=")) continue;
    kept.push_back(std::move(trimmed));
  }
  if (kept.empty()) return std::nullopt;
  return joined(kept, "; ");
}

std::optional<std::string> PreviewProxyRules::sanitizedUpstreamSetCookie(std::string_view value) {
  // A line break inside the value could start another header line in the answer, so the whole
  // cookie is refused rather than repaired.
  if (value.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  const std::vector<std::string> pieces = text::split(value, ';');
  const std::string first = http::trim(pieces.front());
  const std::size_t equals = first.find('=');
  if (equals == std::string::npos || equals == 0) return std::nullopt;
  if (http::lower(http::trim(first.substr(0, equals))) == kSessionCookie) return std::nullopt;
  // The name and value stay first and the other attributes keep their order. Domain is left out
  // because it would name the upstream's host, which the browser need not be visiting; without it
  // the cookie belongs to the host the browser asked. "id=7; Domain=localhost; Path=/" becomes
  // "id=7; Path=/".
  std::vector<std::string> kept{first};
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    std::string attribute = http::trim(pieces[i]);
    if (attribute.empty() || http::startsWithNoCase(attribute, "domain=")) continue;
    kept.push_back(std::move(attribute));
  }
  return joined(kept, "; ");
}

std::string PreviewProxyRules::rewrittenLocation(const std::string& location,
                                                 const std::string& upstream) {
  const QUrl target(QString::fromStdString(location), QUrl::StrictMode);
  // Relative, hostless or unparsable locations go back untouched, as there is no host to compare
  // with the upstream's.
  if (!target.isValid() || target.isRelative() || target.host().isEmpty()) return location;
  const QUrl base = parsedUrl(upstream);
  const auto port = [](const QUrl& url) {
    return url.port(url.scheme() == QStringLiteral("https") ? 443 : 80);
  };
  if (target.host().compare(base.host(), Qt::CaseInsensitive) != 0 || port(target) != port(base)) {
    return location;
  }
  std::string relative = target.path(QUrl::FullyEncoded).toStdString();
  // An empty reference would mean the current page to the browser, so the upstream's root has to
  // be written as "/".
  if (relative.empty()) relative = "/";
  if (target.hasQuery()) relative += "?" + target.query(QUrl::FullyEncoded).toStdString();
  if (target.hasFragment()) relative += "#" + target.fragment(QUrl::FullyEncoded).toStdString();
  return relative;
}

HttpHeaders PreviewProxyRules::requestHeaders(const HttpHeaders& browser,
                                              const RequestRules& rules) {
  HttpHeaders forwarded;
  bool cookieDone = false;
  bool tagDone = false;
  for (const auto& [name, value] : browser) {
    const std::string lower = http::lower(name);
    // The HTML functions below search plain text, which a compressed body would not match, so the
    // browser's accepted encodings are not passed on.
    if (isHopByHop(lower) || lower.starts_with("x-trevix-") || lower == "accept-encoding" ||
        lower == "content-length") {
      continue;
    }
    if (lower == "host") {
      if (rules.preservePublicHost) forwarded.emplace_back(lower, value);
    } else if (lower == "if-none-match") {
      // Outside assets the tag is dropped, so the upstream is not invited to answer with a
      // bodiless 304. For assets, all values are combined at the first occurrence, and tagDone
      // skips the repeats.
      if (!rules.asset || tagDone) continue;
      tagDone = true;
      if (auto tag = PreviewAssetCache::upstreamEtag(joined(valuesOf(browser, lower), ","))) {
        forwarded.emplace_back(lower, std::move(*tag));
      }
    } else if (lower == "if-modified-since") {
      if (rules.asset) forwarded.emplace_back(lower, value);
    } else if (lower == "origin") {
      // The browser's origin is replaced by the upstream's, so the request looks like one from the
      // upstream's own pages.
      forwarded.emplace_back(lower, rules.upstreamOrigin);
    } else if (lower == "cookie") {
      // The first cookie header stands for all of them, since valuesOf gathers every one; without
      // the flag each repeat would send the full list again.
      if (cookieDone) continue;
      cookieDone = true;
      if (auto cookie = sanitizedCookie(valuesOf(browser, lower))) {
        forwarded.emplace_back(lower, std::move(*cookie));
      }
    } else {
      forwarded.emplace_back(name, value);
    }
  }
  return forwarded;
}

HttpHeaders PreviewProxyRules::responseHeaders(const HttpHeaders& upstream,
                                               const std::string& upstreamUrl) {
  HttpHeaders forwarded;
  bool locationDone = false;
  for (const auto& [name, value] : upstream) {
    const std::string lower = http::lower(name);
    // The upstream's length would be wrong once a script is added to the body, so it is not
    // carried over.
    if (isHopByHop(lower) || lower == "content-length") continue;
    if (lower == "set-cookie") {
      // Each cookie stays a header of its own. Joining them with commas would be ambiguous,
      // because an Expires date contains a comma.
      if (auto cookie = sanitizedUpstreamSetCookie(value)) forwarded.emplace_back(lower, *cookie);
    } else if (lower == "location" && !locationDone) {
      locationDone = true;
      forwarded.emplace_back(lower, rewrittenLocation(value, upstreamUrl));
    } else {
      forwarded.emplace_back(lower, value);
    }
  }
  return forwarded;
}

HttpHeaders PreviewProxyRules::webSocketHeaders(const HttpHeaders& browser,
                                                const std::string& upstreamOrigin) {
  std::map<std::string, std::vector<std::string>> grouped;
  std::vector<std::string> order;
  for (const auto& [name, value] : browser) {
    const std::string lower = http::lower(name);
    if (isHopByHop(lower) || lower.starts_with("sec-websocket-") ||
        lower.starts_with("x-trevix-") || lower == "host" || lower == "origin" ||
        lower == "cookie") {
      continue;
    }
    // The map sorts by name, so this list remembers the order in which names first arrived. Origin
    // and cookie are skipped above and appended last in their rewritten form.
    if (!grouped.contains(lower)) order.push_back(lower);
    grouped[lower].push_back(value);
  }
  HttpHeaders headers;
  for (const std::string& name : order) headers.emplace_back(name, joined(grouped[name], ","));
  headers.emplace_back("origin", upstreamOrigin);
  if (auto cookie = sanitizedCookie(valuesOf(browser, "cookie"))) {
    headers.emplace_back("cookie", std::move(*cookie));
  }
  return headers;
}

// The order of the offer is kept, as it expresses preference: "a, b" and "c" give a, b, c.
std::vector<std::string> PreviewProxyRules::offeredSubprotocols(
    const std::vector<std::string>& values) {
  std::vector<std::string> offered;
  for (const std::string& value : values) {
    for (const std::string& piece : text::split(value, ',')) {
      std::string trimmed = http::trim(piece);
      if (!trimmed.empty()) offered.push_back(std::move(trimmed));
    }
  }
  return offered;
}

std::string PreviewProxyRules::mediaType(std::string_view contentType) {
  return http::lower(http::trim(contentType.substr(0, contentType.find(';'))));
}

// The type is compared without parameters, so "text/javascript; charset=utf-8" qualifies. Other
// statuses are left out, as their bodies need not hold the complete script.
bool PreviewProxyRules::isBootstrapScript(std::string_view path, int status,
                                          std::string_view contentType, bool preservePublicHost) {
  const std::string type = mediaType(contentType);
  return preservePublicHost && status == 200 &&
         (path.ends_with(".bootstrap.js") || path.ends_with("/main.dart.js")) &&
         (type == "application/javascript" || type == "text/javascript");
}

std::string PreviewProxyRules::clientScriptElement(const std::optional<std::string>& sourceRevision,
                                                   int upstreamPort, bool preservePublicHost) {
  // A missing revision becomes null rather than being omitted, so the port stays the second
  // element. The JSON contains double quotes and is escaped to fit the quoted attribute; invalid
  // UTF-8 is replaced instead of making dump throw.
  const Value state =
      Value::array({sourceRevision ? Value(*sourceRevision) : Value(nullptr), Value(upstreamPort)});
  return std::string("<script src=\"/.trevix/live-preview/client.js") +
         (preservePublicHost ? "?loading=flutter" : "") + "\" data-trevix-preview-state=\"" +
         page_text::html(state.dump(-1, ' ', false, Value::error_handler_t::replace)) +
         "\"></script>";
}

bool PreviewProxyRules::hasClientScript(std::string_view html) {
  // The pattern stops before the closing quote, so it finds the element with or without
  // "?loading=flutter".
  static const text::Regex present(R"(src\s*=\s*"/\.trevix/live-preview/client\.js)");
  return present.search(html);
}

std::string PreviewProxyRules::injectClientScript(std::string_view html, std::string_view element) {
  // The word boundary keeps "<header>" from matching. Inserting right after the tag puts the
  // client ahead of the scripts in the head: for "<head><title>" the insertion point is 6.
  static const text::Regex head(R"(<head\b[^>]*>)", text::Regex::CaseInsensitive);
  if (const auto match = head.firstMatch(html)) {
    const std::size_t at = match->offset + match->length;
    return std::string(html.substr(0, at)) + std::string(element) + std::string(html.substr(at));
  }
  const std::size_t bodyEnd = lastBodyEnd(html);
  if (bodyEnd != std::string::npos) {
    return std::string(html.substr(0, bodyEnd)) + std::string(element) +
           std::string(html.substr(bodyEnd));
  }
  return std::string(html) + std::string(element);
}

// The digest covers the exact text, so the same address with and without a trailing slash gives
// different ids. Its 16 bytes become 24 characters.
std::string PreviewProxyRules::appId(std::string_view upstreamAddress) {
  return base64Encode(md5Raw(upstreamAddress));
}

std::string PreviewProxyRules::prepareAppBootstrap(std::string_view input, std::string_view appId) {
  std::string text(input);
  static const text::Regex poolLine(R"(^([ \t]*)loadConfig\.bootstrapScript\s*=)",
                                    text::Regex::MultiLine);
  // The match begins at the start of the line, so the new line goes above it with the same
  // indentation. A script without this line is left as it is at this step, and the later steps
  // still run.
  if (const auto match = poolLine.firstMatch(text)) {
    const std::string indentation = match->groups.at(1).value_or("");
    text.insert(match->offset, indentation + "loadConfig.maxRequestPoolSize = 32;\n");
  }
  const std::string_view loaderLine = "window.$dartLoader.loader = loader;";
  // The code goes after the assignment because it uses both loader and window.$dartLoader. It
  // wraps the existing nextAttempt and finally calls it with the same arguments. The typeof checks
  // let the mappings be either Map objects or plain objects.
  if (const std::size_t at = text.find(loaderLine); at != std::string::npos) {
    // Each retry starts without the pending modules' identifier mappings, so that a module that
    // failed to load is asked for again instead of being taken as known.
    text.insert(at + loaderLine.size(),
                "var trevixNextLoadAttempt=loader.nextAttempt;"
                "loader.nextAttempt=function(){var pending=loader.queue||[];"
                "var ids=window.$dartLoader.moduleIdToUrl,urls=window.$dartLoader.urlToModuleId;"
                "for(var i=0;i<pending.length;i++){var entry=pending[i];if(!entry)continue;"
                "if(ids){if(typeof ids.delete===\"function\")ids.delete(entry.id);else delete "
                "ids[entry.id];}"
                "if(urls){if(typeof urls.delete===\"function\")urls.delete(entry.src);else delete "
                "urls[entry.src];}}"
                "return trevixNextLoadAttempt.apply(loader,arguments);};");
  }
  static const text::Regex appIdAssignment(R"(window\.\$dartAppId\s*=\s*"[^"]*";)");
  // The search runs on the text as already changed, so its offset allows for the earlier
  // insertions. Dumping the id as JSON supplies the quotes and escapes of the string literal.
  if (const auto match = appIdAssignment.firstMatch(text)) {
    const std::string replacement = "window.$dartAppId = " + Value(std::string(appId)).dump() + ";";
    text.replace(match->offset, match->length, replacement);
  }
  return text;
}

}  // namespace trevix
