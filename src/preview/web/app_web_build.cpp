/*
 * Tells a release build from a development one by a surface's declared arguments, and downloads a
 * served build's scripts to prove that they are there. The download check makes two passes through
 * one fetch helper: the bootstrap script is kept as text and searched for main script names, then
 * each same-origin name is fetched and its body dropped. Both passes accept a script by the same
 * rule, status 200 with a JavaScript content type, and the first one that breaks it ends the check
 * with an exception.
 */
#include "preview/web/app_web_build.h"

#include "base/text.h"
#include "base/value.h"
#include "models/rivu_preview_surface.h"
#include "net/http_client.h"
#include "preview/adapters/runtime_adapter_exception.h"
#include "preview/web/web_runtime_launch_settings.h"

#include <QtCore/QString>
#include <QtCore/QUrl>

#include <optional>
#include <vector>

namespace trevix {

namespace {

// Letter case and anything after the first semicolon don't count, so "Text/JavaScript;
// charset=utf-8" passes. An absent header fails, and so does an HTML page served with status 200
// in a script's place.
bool isJavaScript(const std::optional<std::string>& contentType) {
  if (!contentType) return false;
  const std::string mime = text::toLower(text::trim(text::split(*contentType, ';').front()));
  return mime == "text/javascript" || mime == "application/javascript" ||
         mime == "application/x-javascript";
}

RuntimeAdapterException missingAsset(const std::string& path) {
  return RuntimeAdapterException(AppWebBuild::kAssetsMissing,
                                 "The compiled Preview asset " + path +
                                     " is unavailable. The app needs to rebuild its browser output.");
}

// The body when `keepBody`, drained otherwise; every wait within `limit`.
QCoro::Task<std::optional<std::string>> fetchScript(HttpClient& client, std::string url,
                                                    std::string path, bool keepBody,
                                                    Duration limit) {
  // A redirect isn't followed, so a 302 reaches the status check below and counts as a missing
  // script. The limit holds for each wait separately; a slow but steady download may take longer
  // in total.
  HttpRequest request{.url = std::move(url),
                      .followRedirects = false,
                      .decompress = false,
                      .limits = HttpLimits{
                          .openTimeout = limit, .responseTimeout = limit, .chunkTimeout = limit}};
  HttpResponseStream response = co_await client.open(std::move(request));
  const bool accepted = response.status() == 200 && isJavaScript(response.header("content-type"));
  std::string body;
  // Reads to the end even when the body is refused or unwanted, so a main script that stalls
  // halfway still fails the check although its headers looked right.
  while (const std::optional<std::string> piece = co_await response.read()) {
    if (keepBody && accepted) body += *piece;
  }
  if (!accepted) throw missingAsset(path);
  if (!keepBody) co_return std::nullopt;
  if (!text::isValidUtf8(body)) throw missingAsset(path);
  co_return body;
}

// A missing port takes the scheme's default, so an https address without a port equals the same
// host with 443, while another port on that host is a different origin.
bool sameOrigin(const QUrl& a, const QUrl& b) {
  return a.scheme().toLower() == b.scheme().toLower() && a.host().toLower() == b.host().toLower() &&
         a.port(a.scheme() == u"https" ? 443 : 80) == b.port(b.scheme() == u"https" ? 443 : 80);
}

}  // namespace

bool AppWebBuild::isRelease(const RivuPreviewSurface& surface) {
  if (!WebRuntimeLaunchSettings::isAppWeb(surface)) return false;
  const Value* arguments =
      WebRuntimeLaunchSettings::configurationValue(surface, "developmentArguments");
  if (arguments == nullptr) return true;
  // A declared value that isn't a list counts as a development build. In a list the text must
  // match exactly: "--release=true" doesn't, and entries that aren't strings are passed over.
  if (!arguments->is_array()) return false;
  for (const Value& argument : *arguments) {
    if (argument.is_string() && argument.get_ref<const std::string&>() == "--release") return true;
  }
  return false;
}

QCoro::Task<void> AppWebBuild::verifyAssets(HttpClient& client, std::string baseUri,
                                            Duration limit) {
  const QUrl base(QString::fromStdString(baseUri));
  const std::string bootstrapPath = "flutter_bootstrap.js";
  // Resolution replaces whatever follows the last slash of the base: a base ending in "/app/"
  // keeps that folder, one ending in "/app" loses it.
  const std::string bootstrapUrl =
      base.resolved(QUrl(QString::fromStdString(bootstrapPath))).toString().toStdString();
  // With keepBody true a refused script throws, so a returned optional holds the text; the
  // dereference in the loop relies on this.
  const std::optional<std::string> bootstrap =
      co_await fetchScript(client, bootstrapUrl, bootstrapPath, true, limit);
  static const text::Regex kMainScript(R"re("mainJsPath"\s*:\s*"([^"]+)")re");
  // An entry such as "mainJsPath":"main.dart.js" yields main.dart.js. Names on another origin are
  // skipped, and a bootstrap script that names none passes.
  for (const text::Regex::Match& match : kMainScript.allMatches(*bootstrap)) {
    const std::string path = match.groups[1].value_or("");
    const QUrl resolved = base.resolved(QUrl(QString::fromStdString(path)));
    if (!sameOrigin(resolved, base)) continue;
    co_await fetchScript(client, resolved.toString().toStdString(), path, false, limit);
  }
}

}  // namespace trevix
