/*
 * Turns the configuration of a web surface into the values a preview is launched with: URLs,
 * arguments, environment, working folder and window form. resolveRuntimeLocalUri settles the
 * address first, and its result is meant to be passed on to runtimeReadyUri, resolveArguments and
 * runtimeAdditions, so that they agree on one port. It can pick another port on each call, so one
 * run should resolve it once and keep the result. Settings that cannot be used end in a
 * RuntimeAdapterException whose code names the problem.
 */
#include "preview/web/web_runtime_launch_settings.h"

#include "base/text.h"
#include "base/value.h"
#include "models/rivu_preview_surface.h"
#include "preview/adapters/runtime_adapter_context.h"
#include "preview/adapters/runtime_adapter_exception.h"
#include "preview/web/web_runtime_files_p.h"

#include <QtCore/QString>
#include <QtCore/QUrl>
#include <QtCore/QUrlQuery>
#include <QtNetwork/QHostAddress>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace trevix {

namespace {

constexpr const char* kRootUnsafeMessage = "A web surface root must stay inside its project source.";

// Strict parsing makes malformed text an invalid URL, where Qt's tolerant mode would try to repair
// it; the validity checks below depend on that.
QUrl launchSettingsUrl(const std::string& text) {
  return QUrl(QString::fromStdString(text), QUrl::StrictMode);
}

bool isHttpUrlWithHost(const QUrl& url) {
  const QString scheme = url.scheme().toLower();
  return url.isValid() && (scheme == u"http" || scheme == u"https") && !url.host().isEmpty();
}

// A missing value, a value that is no string and a URL without an http(s) scheme or host all fail
// with the caller's code. The text is returned as configured, not normalised.
std::string requireHttpUrl(const Value* value, const char* code, const char* message) {
  if (value == nullptr || !value->is_string() ||
      !isHttpUrlWithHost(launchSettingsUrl(value->get<std::string>()))) {
    throw RuntimeAdapterException(code, message);
  }
  return value->get<std::string>();
}

int effectivePort(const QUrl& url) {
  return url.port(url.scheme().toLower() == u"https" ? 443 : 80);
}

std::string hostOf(const QUrl& url) {
  return url.host().toStdString();
}

std::string originOf(const QUrl& url) {
  QUrl origin;
  origin.setScheme(url.scheme().toLower());
  origin.setHost(url.host());
  origin.setPort(effectivePort(url));
  return origin.toString(QUrl::FullyEncoded).toStdString();
}

int freeLoopbackPort() {
  const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket < 0) {
    throw std::system_error(errno, std::generic_category(), "Could not open a loopback socket");
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof(address);
  const bool bound =
      ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  // Saved before close, which may overwrite errno.
  const int error = errno;
  ::close(socket);
  if (!bound) throw std::system_error(error, std::generic_category(), "Could not pick a port");
  return ntohs(address.sin_port);
}

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not expanded again. The searched text must not be empty, or the loop would never end.
std::string replaceAll(std::string text, std::string_view from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

// Canonical form follows links but needs an existing path; when it fails, the path is only tidied
// as text and its links stay unresolved.
std::filesystem::path resolvedFolder(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::path resolved = std::filesystem::canonical(path, error);
  return error ? path.lexically_normal() : resolved;
}

// A comparison of text, so both paths should be resolved beforehand. The added slash keeps
// "/work/app2" from counting as inside "/work/app"; an outer path of "/" already ends in one.
bool liesWithin(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  const std::string innerText = inner.string();
  const std::string outerText = outer.string();
  if (innerText == outerText) return true;
  const std::string prefix = outerText.ends_with('/') ? outerText : outerText + "/";
  return innerText.starts_with(prefix);
}

}  // namespace

// A JSON null counts as not configured, like a missing key. The pointer leads into the surface's
// own configuration, so the surface must outlive it and stay unchanged meanwhile.
const Value* WebRuntimeLaunchSettings::configurationValue(const RivuPreviewSurface& surface,
                                                          std::string_view key) {
  if (!surface.configuration || !surface.configuration->is_object()) return nullptr;
  const auto found = surface.configuration->find(std::string(key));
  if (found == surface.configuration->end() || found->is_null()) return nullptr;
  return &*found;
}

bool WebRuntimeLaunchSettings::isAppWeb(const RivuPreviewSurface& surface) {
  return surface.adapterKey == kAppWebKey;
}

std::string WebRuntimeLaunchSettings::resolveLocalUri(const RivuPreviewSurface& surface) {
  const Value* value = configurationValue(surface, "localUrl");
  // An app web surface may leave the URL out; the address has no port here because usesDynamicPort
  // is true for such a surface and a free one is filled in later.
  if (value == nullptr && isAppWeb(surface)) return "http://127.0.0.1";
  return requireHttpUrl(value, "web_local_url_invalid",
                        "Configure a valid local URL for this web surface.");
}

std::string WebRuntimeLaunchSettings::resolveReadyUri(const RivuPreviewSurface& surface) {
  const Value* value = configurationValue(surface, "readinessUrl");
  if (value == nullptr) return resolveLocalUri(surface);
  return requireHttpUrl(value, "web_readiness_url_invalid",
                        "Configure a valid readiness URL for this web surface.");
}

// A port is picked at launch for app web, for a URL with an explicit port 0, and for arguments
// that mention the port or origin placeholder, since the program is then told its port.
// {trevixHost} alone does not count.
bool WebRuntimeLaunchSettings::usesDynamicPort(const RivuPreviewSurface& surface,
                                               const std::string& localUri) {
  if (isAppWeb(surface)) return true;
  // A URL without a port yields -1 here, so only a written ":0" matches.
  if (launchSettingsUrl(localUri).port(-1) == 0) return true;
  const Value* arguments = configurationValue(surface, "developmentArguments");
  // A value that is no list is not reported here; resolveArguments rejects it.
  if (arguments == nullptr || !arguments->is_array()) return false;
  for (const Value& argument : *arguments) {
    if (!argument.is_string()) continue;
    const std::string& text = argument.get_ref<const std::string&>();
    if (text.find("{trevixPort}") != std::string::npos ||
        text.find("{trevixOrigin}") != std::string::npos) {
      return true;
    }
  }
  return false;
}

std::string WebRuntimeLaunchSettings::resolveRuntimeLocalUri(const RivuPreviewSurface& surface) {
  const std::string local = resolveLocalUri(surface);
  if (!usesDynamicPort(surface, local)) return local;
  QUrl url = launchSettingsUrl(local);
  url.setPort(freeLoopbackPort());
  return url.toString(QUrl::FullyEncoded).toStdString();
}

std::string WebRuntimeLaunchSettings::runtimeReadyUri(const RivuPreviewSurface& surface,
                                                      const std::string& runtimeUri) {
  const Value* readiness = configurationValue(surface, "readinessUrl");
  const Value* local = configurationValue(surface, "localUrl");
  const Value* declared = readiness != nullptr ? readiness : local;
  const QUrl declaredUrl =
      declared != nullptr && declared->is_string() ? launchSettingsUrl(declared->get<std::string>()) : QUrl();
  if (!declaredUrl.isValid()) return runtimeUri;
  QUrl ready = launchSettingsUrl(runtimeUri);
  ready.setPath(declaredUrl.path());
  ready.setQuery(declaredUrl.query());
  return ready.toString(QUrl::FullyEncoded).toStdString();
}

// A declared list replaces the built-in app web command line completely, even when it is empty.
// Without one, app web gets the built-in arguments and other surfaces get none.
std::vector<std::string> WebRuntimeLaunchSettings::resolveArguments(
    const RivuPreviewSurface& surface, const std::string& runtimeUri) {
  const QUrl runtime = launchSettingsUrl(runtimeUri);
  const std::string host = hostOf(runtime);
  const std::string port = std::to_string(effectivePort(runtime));
  const Value* declared = configurationValue(surface, "developmentArguments");
  if (declared == nullptr) {
    if (!isAppWeb(surface)) return {};
    std::vector<std::string> arguments{
        "run", "--release", "--no-pub", "--machine", "-d", "web-server", "--web-hostname", host,
        "--web-port", port, "--web-allow-expose-url",
        "--dart-define=TREVIX_RIVU_PREVIEW_ORGANIZATION_ID=" + surface.organizationId,
        "--dart-define=TREVIX_RIVU_PREVIEW_PROJECT_ID=" + surface.projectId};
    // With a blank entrypoint no --target is passed, which leaves the choice to the tool.
    if (surface.entrypoint && !text::isBlank(*surface.entrypoint)) {
      arguments.push_back("--target");
      arguments.push_back(text::trim(*surface.entrypoint));
    }
    return arguments;
  }
  const auto invalid = [] {
    return RuntimeAdapterException("web_arguments_invalid",
                                   "Web development arguments must be a list of strings.");
  };
  if (!declared->is_array()) throw invalid();
  const std::string origin = originOf(runtime);
  std::vector<std::string> arguments;
  for (const Value& argument : *declared) {
    if (!argument.is_string()) throw invalid();
    std::string text = argument.get<std::string>();
    text = replaceAll(std::move(text), "{trevixHost}", host);
    text = replaceAll(std::move(text), "{trevixPort}", port);
    arguments.push_back(replaceAll(std::move(text), "{trevixOrigin}", origin));
  }
  return arguments;
}

EnvironmentMap WebRuntimeLaunchSettings::runtimeAdditions(const RivuPreviewSurface& surface,
                                                          const std::string& runtimeUri) {
  const QUrl runtime = launchSettingsUrl(runtimeUri);
  EnvironmentMap additions{{"TREVIX_PREVIEW_HOST", hostOf(runtime)},
                           {"TREVIX_PREVIEW_PORT", std::to_string(effectivePort(runtime))},
                           {"TREVIX_PREVIEW_ORIGIN", originOf(runtime)}};
  if (isAppWeb(surface)) {
    additions["FLUTTER_SUPPRESS_ANALYTICS"] = "true";
    additions["DART_SUPPRESS_ANALYTICS"] = "true";
  }
  return additions;
}

// The variables read from the application's own environment. PATH is not among them, so a child
// has one only if another layer of childEnvironment brings it.
const std::vector<std::string>& WebRuntimeLaunchSettings::inheritedVariables() {
  static const std::vector<std::string> kVariables{
      "HOME",      "USER",         "LOGNAME",   "TMPDIR",    "LANG",         "LC_ALL",
      "SHELL",     "PUB_CACHE",    "FLUTTER_ROOT", "JAVA_HOME", "DEVELOPER_DIR"};
  return kVariables;
}

bool WebRuntimeLaunchSettings::isWithheldVariable(std::string_view name) {
  return name.starts_with(kWithheldPrefix);
}

// Built in layers where the later one wins: inherited variables, the command's environment, the
// declared ones, then the additions. LANG=C in the application and LANG=de_DE in the declared map
// give the child LANG=de_DE.
EnvironmentMap WebRuntimeLaunchSettings::childEnvironment(const EnvironmentMap& declared,
                                                          const EnvironmentMap& commandEnvironment,
                                                          const EnvironmentMap& additions,
                                                          const EnvironmentLookup& application) {
  EnvironmentMap environment;
  for (const std::string& name : inheritedVariables()) {
    const std::optional<std::string> value = application ? application(name) : std::nullopt;
    // Empty inherited values are left out, while an empty value from a later layer is kept and
    // overrides.
    if (value && !value->empty()) environment[name] = *value;
  }
  for (const auto& [name, value] : commandEnvironment) environment[name] = value;
  for (const auto& [name, value] : declared) {
    // Only declared variables are checked for the withheld prefix; the other layers are set by
    // this application and may use it.
    if (!isWithheldVariable(name)) environment[name] = value;
  }
  for (const auto& [name, value] : additions) environment[name] = value;
  return environment;
}

void WebRuntimeLaunchSettings::requireLoopbackUri(const std::string& uri,
                                                  const std::string& label) {
  const QUrl url = launchSettingsUrl(uri);
  const QString host = url.host().toLower();
  const QHostAddress address(host);
  const bool loopbackHost = host == u"localhost" || (!address.isNull() && address.isLoopback());
  if (!url.isValid() || !loopbackHost || !url.userInfo().isEmpty() || url.hasFragment()) {
    throw RuntimeAdapterException("web_loopback_url_required",
                                  "The web preview " + label +
                                      " must use localhost or a loopback IP.");
  }
}

std::string WebRuntimeLaunchSettings::previewClientUri(const RuntimeAdapterContext& context,
                                                       const std::optional<std::string>& gatewayUri,
                                                       const std::string& runtimeUri,
                                                       const std::string& handleUri) {
  // A gateway address wins whenever one is set, even an empty one, which then fails the loopback
  // check; the handle's address is the last resort.
  const std::string uri = gatewayUri ? *gatewayUri : !runtimeUri.empty() ? runtimeUri : handleUri;
  requireLoopbackUri(uri, "local URL");
  const std::string organization = text::trim(context.instance.organizationId);
  const std::string project = text::trim(context.instance.projectId);
  if (!isAppWeb(context.surface) || organization.empty() || project.empty()) return uri;
  QUrl url = launchSettingsUrl(uri);
  QUrlQuery query(url);
  // Existing items of these names are removed first, so a URL that already carries them does not
  // end up with duplicates. Other query items stay.
  query.removeAllQueryItems(QStringLiteral("ostrelOrganizationId"));
  query.removeAllQueryItems(QStringLiteral("ostrelProjectId"));
  query.addQueryItem(QStringLiteral("ostrelOrganizationId"), QString::fromStdString(organization));
  query.addQueryItem(QStringLiteral("ostrelProjectId"), QString::fromStdString(project));
  url.setQuery(query);
  return url.toString(QUrl::FullyEncoded).toStdString();
}

// The fallback applies only when no value is configured, and goes through the same check. A value
// that is no string becomes empty and is refused; " Mobile " yields "phone".
std::string WebRuntimeLaunchSettings::resolveWindowPresentation(const Value* value,
                                                                const std::string& fallback) {
  const std::string chosen = value == nullptr    ? fallback
                             : value->is_string() ? value->get<std::string>()
                                                  : std::string();
  const std::string normalised = text::toLower(text::trim(chosen));
  if (normalised == "phone" || normalised == "mobile") return "phone";
  if (normalised == "desktop") return "desktop";
  throw RuntimeAdapterException("web_preview_presentation_invalid",
                                "The web Preview must use a phone or desktop window.");
}

std::string WebRuntimeLaunchSettings::developmentCommand(const RivuPreviewSurface& surface) {
  const Value* value = configurationValue(surface, "developmentExecutable");
  // A value that is no string is treated like a missing one, so app web falls back to its default
  // tool and other surfaces fail below.
  std::string command = value != nullptr && value->is_string() ? value->get<std::string>() : "";
  if (isAppWeb(surface) && command.empty()) command = kAppWebTool;
  command = text::trim(command);
  if (command.empty()) {
    throw RuntimeAdapterException("web_command_missing",
                                  "Configure a development executable for this web surface.");
  }
  return command;
}

// The configured root is checked twice: part by part as text, then again after links are resolved,
// because a harmless-looking name can be a link that leads out of the project. A blank root or "."
// means the base folder itself.
std::string WebRuntimeLaunchSettings::resolveWorkingDirectoryIn(
    const std::string& base, const RivuPreviewSurface& surface) {
  const std::filesystem::path resolvedBase = resolvedFolder(base);
  std::string root = text::trim(surface.rootPath.value_or(""));
  if (root.empty() || root == ".") return resolvedBase.string();
  // Backslashes are converted before the split, so the ".." in "a\..\b" is seen as a part of its
  // own.
  for (char& character : root) {
    if (character == '\\') character = '/';
  }
  // Appending an absolute path with the path operator would discard the base, so it is refused
  // here.
  if (root.front() == '/') throw RuntimeAdapterException("web_root_path_unsafe", kRootUnsafeMessage);
  std::filesystem::path joined = resolvedBase;
  for (const std::string& part : text::split(root, '/')) {
    if (part.empty() || part == "." || part == ".." || part == ".git" || part == ".trevix") {
      throw RuntimeAdapterException("web_root_path_unsafe", kRootUnsafeMessage);
    }
    joined /= part;
  }
  // Checked before resolving, since resolvedFolder would leave the links of a missing path
  // unresolved.
  if (!internal::isFolder(joined)) {
    throw RuntimeAdapterException("web_root_path_unavailable",
                                  "The configured web preview folder does not exist.");
  }
  const std::filesystem::path resolved = resolvedFolder(joined);
  if (!liesWithin(resolved, resolvedBase)) {
    throw RuntimeAdapterException("web_root_path_unsafe", kRootUnsafeMessage);
  }
  return resolved.string();
}

// Compares whole parts: "a/.trevix/b" matches, "a/.trevix-old" does not.
bool WebRuntimeLaunchSettings::containsTrevixMetadata(std::string_view path) {
  for (const std::string& part : text::split(path, '/')) {
    if (part == ".trevix") return true;
  }
  return false;
}

}  // namespace trevix
