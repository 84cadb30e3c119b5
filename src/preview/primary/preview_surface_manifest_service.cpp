/*
 * Turns a project's declaration file into one validated surface record, or fails with the sentence
 * of the first rule it breaks. The file's size, JSON form, schema and surface count are checked
 * first; then the single surface is checked field by field against the real folders, and its
 * configuration is copied, checked and normalised. Nothing is kept between calls. The awaitable
 * methods run the synchronous ones on a pool thread, and the delivery variant adds one more check
 * when no declaration exists.
 */
#include "preview/primary/preview_surface_manifest_service.h"

#include "base/async/blocking.h"
#include "base/error.h"
#include "base/files.h"
#include "base/text.h"
#include "base/value.h"

#include <QtCore/QString>
#include <QtCore/QUrl>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <memory>
#include <set>
#include <system_error>

namespace trevix {

namespace {

namespace fs = std::filesystem;
using Manifest = PreviewSurfaceManifestService;

// Text limits count UTF-16 units, not bytes. The list limit counts entries, both for variable
// names and for each argument list.
constexpr std::size_t kManifestIdLimit = 128;
constexpr std::size_t kManifestAdapterKeyLimit = 16;
constexpr std::size_t kManifestNameLimit = 120;
constexpr std::size_t kManifestPathLimit = 1024;
constexpr std::size_t kManifestListLimit = 50;
constexpr std::size_t kManifestArgumentLimit = 512;

// A closed list: configurationOf refuses a configuration holding any other key, so a new setting
// must be added here before a project can use it.
constexpr std::array<std::string_view, 11> kConfigurationKeys = {
    "developmentExecutable", "developmentArguments", "localUrl",         "readinessUrl",
    "prepareExecutable",     "prepareArguments",     "buildExecutable",  "buildArguments",
    "artifactDirectory",     "browserVerification",  "instanceValidator"};

// Never returns, so callers use it as a guard and dereference the checked value on the next line.
[[noreturn]] void manifestFails(std::string sentence, std::exception_ptr cause = nullptr) {
  throw Error(std::string(Manifest::kFormatError), std::move(sentence), std::move(cause));
}

[[noreturn]] void keyInvalid(std::string_view key) {
  manifestFails("Preview surface " + std::string(key) + " is invalid.");
}

// The error_code overload keeps a file system failure from throwing; it reads as "not a folder",
// and the caller answers with its own rule's sentence.
bool isDirectoryFollowingLinks(const fs::path& path) {
  std::error_code ignored;
  return fs::is_directory(path, ignored);
}

bool isFileFollowingLinks(const fs::path& path) {
  std::error_code ignored;
  return fs::is_regular_file(path, ignored);
}

// A link whose target is gone counts as not existing, so readNow treats a dangling declaration as
// no declaration.
bool existsFollowingLinks(const fs::path& path) {
  std::error_code ignored;
  return fs::exists(path, ignored);
}

// Compares text only, so both paths must already be canonical. The slash added to the root stops a
// sibling from matching: "/work/app2" is not inside "/work/app". A root of "/" already ends in one
// and gets no second.
bool inside(const fs::path& candidate, const fs::path& root) {
  const std::string child = candidate.string();
  const std::string parent = root.string();
  if (child == parent) return true;
  const std::string prefix = parent.ends_with('/') ? parent : parent + "/";
  return child.starts_with(prefix);
}

// The trimmed value of a required text of at most `limit` characters, counted untrimmed.
std::string requiredText(const Value& surface, std::string_view key, std::size_t limit) {
  const auto found = surface.find(std::string(key));
  if (found == surface.end() || !found->is_string()) keyInvalid(key);
  const std::string& raw = found->get_ref<const std::string&>();
  // Length is tested before trimming: an id of 128 letters and one trailing space counts 129 and
  // fails.
  if (text::isBlank(raw) || text::utf16Length(raw) > limit) keyInvalid(key);
  return text::trim(raw);
}

// Absent, or a text that is not blank, trimmed.
std::optional<std::string> optionalText(const Value& surface, std::string_view key) {
  const auto found = surface.find(std::string(key));
  // Only a missing key is absent. A key present with null falls through to the next test and is
  // invalid.
  if (found == surface.end()) return std::nullopt;
  if (!found->is_string() || text::isBlank(found->get_ref<const std::string&>())) keyInvalid(key);
  return text::trim(found->get_ref<const std::string&>());
}

// A folder or file below a root: backslashes read as "/", no climbing out, nothing of git's.
std::string relativePath(const Value& value) {
  if (!value.is_string() || text::isBlank(value.get_ref<const std::string&>()))
    manifestFails("A Preview surface path is invalid.");
  std::string path = text::trim(value.get_ref<const std::string&>());
  // Converted before the checks below, so "a\..\b" is caught by its ".." segment and a leading
  // backslash by the rule against a leading "/".
  for (char& c : path)
    if (c == '\\') c = '/';
  // The root itself. It returns early because a "." among several segments, as in "./src", is
  // refused below.
  if (path == ".") return path;
  if (text::utf16Length(path) > kManifestPathLimit || path.starts_with('/') ||
      path.find('\0') != std::string::npos)
    manifestFails("A Preview surface path is invalid.");
  const std::vector<std::string> segments = text::split(path, '/');
  std::string joined;
  for (const std::string& segment : segments) {
    if (segment == ".." || segment == ".git" || (segments.size() > 1 && segment == "."))
      manifestFails("A Preview surface path is invalid.");
    // Empty segments are dropped, so "src//app/" becomes "src/app".
    if (segment.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += segment;
  }
  if (joined.empty()) manifestFails("A Preview surface path is invalid.");
  return joined;
}

// Reads an optional whole number. A missing key gives the fallback without a range test, so a
// caller must pass a fallback that is itself in range; a null is present and therefore fails.
std::int64_t dimension(const Value& surface, std::string_view key, std::string_view label,
                       std::int64_t fallback, std::int64_t minimum, std::int64_t maximum) {
  const auto found = surface.find(std::string(key));
  if (found == surface.end()) return fallback;
  const std::string sentence = "Preview surface " + std::string(label) + " must be from " +
                               std::to_string(minimum) + " through " + std::to_string(maximum) +
                               ".";
  if (!found->is_number()) manifestFails(sentence);
  const double number = found->get<double>();
  // Read as a double, so 1440.0 passes while 1440.5 fails on the floor test. The range test also
  // has to come before the cast below, which is undefined for a double that does not fit the
  // integer.
  if (!std::isfinite(number) || std::floor(number) != number || number < double(minimum) ||
      number > double(maximum))
    manifestFails(sentence);
  return static_cast<std::int64_t>(number);
}

std::vector<std::string> environmentKeys(const Value& surface) {
  const auto found = surface.find("environmentVariableKeys");
  if (found == surface.end()) return {};
  // Counts entries before duplicates are removed, so 51 entries fail even if some repeat.
  if (!found->is_array() || found->size() > kManifestListLimit)
    manifestFails("Preview environmentVariableKeys must contain at most 50 names.");
  // One leading character and up to 127 more, so a name has at most 128 characters and cannot
  // start with a digit.
  const text::Regex pattern("^[A-Z_][A-Z0-9_]{0,127}$");
  std::vector<std::string> keys;
  std::set<std::string> seen;
  for (const Value& entry : *found) {
    if (!entry.is_string() || !pattern.fullMatch(entry.get_ref<const std::string&>()))
      manifestFails("Preview environmentVariableKeys contains an invalid name.");
    const std::string& name = entry.get_ref<const std::string&>();
    // Repeats are dropped without an error and the first position is kept: B, A, B gives B, A.
    if (seen.insert(name).second) keys.push_back(name);
  }
  return keys;
}

// The URL parser's text of an http(s) address on this machine's loopback.
std::optional<std::string> loopbackUrl(const Value& value) {
  if (!value.is_string()) return std::nullopt;
  // Strict mode makes a malformed address invalid instead of letting the parser repair it.
  const QUrl url(QString::fromStdString(value.get<std::string>()), QUrl::StrictMode);
  if (!url.isValid() || url.isRelative()) return std::nullopt;
  const QString scheme = url.scheme().toLower();
  if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) return std::nullopt;
  const QString host = url.host().toLower();
  if (host != QLatin1String("localhost") && host != QLatin1String("127.0.0.1") &&
      host != QLatin1String("::1"))
    return std::nullopt;
  // User information and fragments are refused; a port, a path and a query may stay.
  if (!url.userInfo().isEmpty() || url.hasFragment()) return std::nullopt;
  return url.toString(QUrl::FullyEncoded).toStdString();
}

bool isArgumentList(const Value& value) {
  if (!value.is_array() || value.size() > kManifestListLimit) return false;
  for (const Value& argument : value) {
    if (!argument.is_string()) return false;
    const std::string& text = argument.get_ref<const std::string&>();
    // The explicit length 3 is needed because the literal begins with a NUL. Built without it, the
    // view would be empty and the search would find nothing. Empty arguments are accepted.
    if (text::utf16Length(text) > kManifestArgumentLimit ||
        text.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos)
      return false;
  }
  return true;
}

// Checks the configuration and returns a normalised copy. Which keys are required depends on the
// adapter; the form of each key checked below is tested whenever it is present, whichever adapter
// is used.
Value configurationOf(const Value& surface, const std::string& adapterKey) {
  const auto found = surface.find("configuration");
  if (found == surface.end()) return Value::object();
  if (!found->is_object()) manifestFails("Preview surface configuration must be an object.");
  Value configuration = *found;
  for (const auto& [key, ignored] : configuration.items()) {
    if (std::find(kConfigurationKeys.begin(), kConfigurationKeys.end(), key) ==
        kConfigurationKeys.end())
      manifestFails("Preview surface configuration contains an unsupported field.");
  }
  // A null counts as missing here, so "localUrl": null gives a web surface the sentence about the
  // required key, not the one about its form.
  const auto missing = [&configuration](const char* key) {
    return !configuration.contains(key) || configuration[key].is_null();
  };
  if (adapterKey == "web") {
    if (missing("localUrl")) manifestFails("A web Preview surface requires localUrl.");
    if (missing("developmentExecutable"))
      manifestFails("A web Preview surface requires developmentExecutable.");
  }
  for (const char* key : {"localUrl", "readinessUrl"}) {
    if (!configuration.contains(key)) continue;
    const std::optional<std::string> url = loopbackUrl(configuration[key]);
    if (!url) manifestFails("Preview surface " + std::string(key) + " must be an HTTP loopback URL.");
    // Stores the parser's encoded text in place of what the file held, so later users and
    // comparisons see the normalised form.
    configuration[key] = *url;
  }
  // A bare command name: "npm" passes, while "bin/run" and "npm run" fail on the slash and the
  // space. Arguments belong in the separate lists.
  const text::Regex executable("^[A-Za-z0-9._+-]{1,128}$");
  for (const char* key : {"developmentExecutable", "prepareExecutable", "buildExecutable"}) {
    if (!configuration.contains(key)) continue;
    const Value& value = configuration[key];
    if (!value.is_string() || !executable.fullMatch(value.get_ref<const std::string&>()))
      keyInvalid(key);
  }
  for (const char* key : {"developmentArguments", "prepareArguments", "buildArguments"}) {
    if (configuration.contains(key) && !isArgumentList(configuration[key])) keyInvalid(key);
  }
  // Only the form of this path is checked, as for artifactDirectory below; whether it exists is
  // not tested here.
  if (configuration.contains("instanceValidator"))
    configuration["instanceValidator"] = relativePath(configuration["instanceValidator"]);
  if (configuration.contains("browserVerification")) {
    const Value& provider = configuration["browserVerification"];
    // Accepted only for flutterWeb and only with this exact text. A null or another type fails the
    // same comparison.
    if (adapterKey != "flutterWeb" || provider != Value("trevixRivu"))
      manifestFails("Unsupported browser verification provider.");
  }
  if (configuration.contains("artifactDirectory"))
    configuration["artifactDirectory"] = relativePath(configuration["artifactDirectory"]);
  // Measured last, on the JSON text of the normalised copy, so growth from encoding the URLs
  // counts toward the limit.
  if (toJson(configuration).size() > Manifest::kMaximumConfigurationBytes)
    manifestFails("Preview surface configuration is too large.");
  return configuration;
}

// Builds the record from one entry of the file. projectFolder must be canonical, because the
// containment test compares against its text. The order of the checks decides which sentence a
// file with several mistakes gets.
RivuPreviewSurface surfaceOf(const Value& surface, const Manifest::Request& request,
                             const fs::path& projectFolder) {
  if (!surface.is_object()) manifestFails("Every Preview surface must be an object.");

  // Read first because the folder and entrypoint failures below quote it.
  const std::string id = requiredText(surface, "id", kManifestIdLimit);
  if (!text::Regex("^[A-Za-z0-9_-]+$").fullMatch(id))
    manifestFails("Preview surface ids must be unique letters, numbers, dashes, or underscores.");

  const std::string adapterKey = requiredText(surface, "adapterKey", kManifestAdapterKeyLimit);
  if (adapterKey != "flutterWeb" && adapterKey != "web")
    manifestFails("Preview surface adapterKey must be flutterWeb or web.");

  const auto rootValue = surface.find("rootPath");
  const std::string rootPath = rootValue == surface.end() ? "." : relativePath(*rootValue);
  const fs::path sourceFolder = rootPath == "." ? projectFolder : projectFolder / rootPath;
  if (!isDirectoryFollowingLinks(sourceFolder))
    manifestFails("Preview surface " + id + " has no runnable source root.");
  // relativePath stops ".." in the text, but a link inside the project can still lead elsewhere.
  // The folder is therefore resolved and compared again: a "web" linked to "/tmp/other" fails
  // here.
  if (!inside(canonicalPath(sourceFolder), projectFolder))
    manifestFails("Preview surface " + id + " escapes the project source root.");

  std::optional<std::string> entrypoint = optionalText(surface, "entrypoint");
  // Only flutterWeb has a default. A web surface may leave the entrypoint out, and then no file is
  // looked for.
  if (!entrypoint && adapterKey == "flutterWeb") entrypoint = "lib/main.dart";
  if (entrypoint) {
    entrypoint = relativePath(Value(*entrypoint));
    // Looked up below the surface's own root, not the project folder: rootPath "apps/site" with
    // "lib/main.dart" means "apps/site/lib/main.dart".
    if (!isFileFollowingLinks(sourceFolder / *entrypoint))
      manifestFails("Preview surface " + id + " has no runnable entrypoint.");
  }
  if (adapterKey == "flutterWeb" && !isFileFollowingLinks(sourceFolder / "pubspec.yaml"))
    manifestFails("Preview surface " + id + " is not a Flutter project.");

  // Lowered before the comparison, so "Mobile" is accepted and stored as "mobile".
  const std::string presentation =
      text::toLower(optionalText(surface, "presentation").value_or("desktop"));
  if (presentation != "desktop" && presentation != "mobile")
    manifestFails("Preview surface presentation is invalid for " + adapterKey + ".");

  Value configuration = configurationOf(surface, adapterKey);
  const std::string name = requiredText(surface, "name", kManifestNameLimit);
  const bool mobile = presentation == "mobile";
  // Each side falls back on its own: a mobile surface that declares only width 768 becomes 768 by
  // 844.
  const std::int64_t width =
      dimension(surface, "preferredViewportWidth", "width", mobile ? 390 : 1440, 320, 4096);
  const std::int64_t height =
      dimension(surface, "preferredViewportHeight", "height", mobile ? 844 : 900, 240, 2160);
  std::vector<std::string> environment = environmentKeys(surface);

  // The organization, project and repository ids come from the request, so the file cannot claim
  // another owner. The target platform is fixed; a value for it in the file is not read.
  return RivuPreviewSurface{
      .id = id,
      .organizationId = request.organizationId,
      .projectId = request.projectId,
      .repositoryId = request.repositoryId,
      .name = name,
      .adapterKey = adapterKey,
      .rootPath = rootPath,
      .entrypoint = entrypoint,
      .targetPlatform = "web",
      .presentation = presentation,
      .preferredViewportWidth = width,
      .preferredViewportHeight = height,
      .supportsHotReload = std::nullopt,
      .configuration = std::make_shared<const Value>(std::move(configuration)),
      .environmentVariableKeys = std::move(environment),
      .revision = 1,
      .archivedAtIso8601 = std::nullopt,
  };
}

}  // namespace

std::optional<std::vector<RivuPreviewSurface>> PreviewSurfaceManifestService::readNow(
    const Request& request) {
  // Resolved before the declaration is looked for, so a missing project folder fails instead of
  // passing for a project without one.
  const fs::path projectFolder = canonicalPath(request.projectDirectory);
  const fs::path declaration = fs::path(request.projectDirectory) / std::string(kFileName);
  if (!existsFollowingLinks(declaration)) return std::nullopt;
  // Measured before reading, so an oversized file is never loaded.
  std::error_code sizeFailure;
  // A failed size query is not reported here; the read below then decides.
  const std::uintmax_t size = fs::file_size(declaration, sizeFailure);
  if (!sizeFailure && size > kMaximumFileBytes)
    manifestFails("The Preview surface manifest is too large.");
  const std::string content = readRegularFile(canonicalPath(declaration));
  // Measured again because the file can grow after the size query, or that query may have failed.
  if (content.size() > kMaximumFileBytes)
    manifestFails("The Preview surface manifest is too large.");

  Value manifest;
  try {
    manifest = parseJson(content);
  } catch (const Error&) {
    // Keeps the parser's error as the cause while giving callers the one code they test for.
    manifestFails("The Preview surface manifest is not valid JSON.", std::current_exception());
  }
  if (!manifest.is_object()) manifestFails("The Preview surface manifest must be an object.");
  const auto schema = manifest.find("schemaVersion");
  // Compared as a double, so 1 and 1.0 both pass; the text "1" does not.
  if (schema == manifest.end() || !schema->is_number() || schema->get<double>() != 1.0)
    manifestFails("The Preview surface manifest schema is unsupported.");
  const auto surfaces = manifest.find("surfaces");
  if (surfaces == manifest.end() || !surfaces->is_array() || surfaces->size() != 1)
    manifestFails("The Preview surface manifest must contain exactly one surface.");
  return std::vector<RivuPreviewSurface>{surfaceOf(surfaces->front(), request, projectFolder)};
}

std::optional<std::vector<RivuPreviewSurface>> PreviewSurfaceManifestService::readForDeliveryNow(
    const Request& request) {
  // A declaration that exists but breaks a rule throws from readNow and never reaches the page
  // search.
  if (auto surfaces = readNow(request)) return surfaces;
  for (const char* page : {"index.html", "public/index.html", "web/index.html"}) {
    // The first page found is the one the message names, so the order matters when a project has
    // several.
    if (!existsFollowingLinks(fs::path(request.projectDirectory) / page)) continue;
    manifestFails("The browser app has " + std::string(page) +
                  " but no trevix_rivu_previews.json in its project root. Add the checked-in "
                  "Preview declaration with schemaVersion 1 and exactly one runnable web or "
                  "flutterWeb surface. A working development command or an unchanged sourceRoot "
                  "setting does not register Preview.");
  }
  // Neither a declaration nor one of the known pages, so the project is not treated as a browser
  // app.
  return std::nullopt;
}

QCoro::Task<std::optional<std::vector<RivuPreviewSurface>>> PreviewSurfaceManifestService::read(
    Request request) const {
  // The closure owns the request, so its texts outlive the switch to the pool thread.
  co_return co_await runBlocking([request = std::move(request)] { return readNow(request); });
}

QCoro::Task<std::optional<std::vector<RivuPreviewSurface>>>
PreviewSurfaceManifestService::readForDelivery(Request request) const {
  co_return co_await runBlocking(
      [request = std::move(request)] { return readForDeliveryNow(request); });
}

}  // namespace trevix
