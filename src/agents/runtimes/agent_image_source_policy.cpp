/*
 * Decides whether an image source may be used, from a list of trusted folders and one download
 * host. The environment fills both once, when the policy is made; the checks then read only those
 * fields. A local path is resolved to its real location before it is compared with the folders,
 * and an address must pass every condition at once. Whatever is left unset admits nothing: no
 * folder means no local file, no host means no download.
 */
#include "agents/runtimes/agent_image_source_policy.h"

#include "agents/runtimes/agent_exceptions.h"
#include "base/text.h"
#include "platform/paths/rivu_managed_paths.h"

#include <QtCore/QUrl>
#include <QtNetwork/QHostAddress>

#include <cstdlib>
#include <system_error>

namespace trevix {

namespace {

// Compares whole path components, not characters: "/a/bc/x" is not inside "/a/b", though the text
// begins alike.
bool isInside(const std::filesystem::path& path, const std::filesystem::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  // Something must remain after the folder's components, so the folder itself is not inside
  // itself.
  return p != path.end();
}

}  // namespace

AgentImageSourcePolicy AgentImageSourcePolicy::fromEnvironment() {
  AgentImageSourcePolicy policy;
  std::filesystem::path cacheRoot;
  const char* configured = std::getenv("TREVIX_RIVU_CACHE_DIRECTORY");
  // A relative setting is ignored, as it would depend on the working directory; the default roots
  // are used instead.
  if (configured && std::filesystem::path(configured).is_absolute()) {
    cacheRoot = configured;
  } else {
    try {
      cacheRoot = RivuManagedPathPolicy::resolveRoots().cacheDirectory;
    } catch (...) {
      // No home folder: no local image is trusted.
    }
  }
  if (!cacheRoot.empty()) policy.trustedFolders.push_back(cacheRoot / "conversation-attachments");
  if (const char* host = std::getenv("TREVIX_RIVU_STORAGE_DOWNLOAD_HOST")) {
    policy.downloadHost = text::toLower(text::trim(host));
  }
  return policy;
}

std::filesystem::path AgentImageSourcePolicy::checkLocalFile(std::string_view path) const {
  const AgentStateError refused("Image attachment is not a prepared file.");
  std::error_code error;
  // canonical() follows links and fails for a path that does not exist, so a link inside a trusted
  // folder is judged by its target.
  const std::filesystem::path resolved = std::filesystem::canonical(std::string(path), error);
  if (error) throw refused;
  if (!std::filesystem::is_regular_file(resolved, error)) throw refused;
  for (const auto& folder : trustedFolders) {
    // The folder's links are resolved too, or a cache root reached through a link would never
    // match a resolved file. A folder that cannot be resolved is passed over and the next one
    // tried.
    const std::filesystem::path root = std::filesystem::weakly_canonical(folder, error);
    if (!error && isInside(resolved, root)) return resolved;
  }
  throw refused;
}

void AgentImageSourcePolicy::checkAddress(std::string_view address) const {
  // Strict parsing makes a malformed address invalid instead of repairing it.
  const QUrl url(QString::fromUtf8(address.data(), static_cast<qsizetype>(address.size())),
                 QUrl::StrictMode);
  const std::string host = url.host().toLower().toStdString();
  const bool trusted = url.isValid() && url.scheme() == QStringLiteral("https") &&
                       url.userInfo().isEmpty() && !downloadHost.empty() &&
                       host == text::toLower(downloadHost) && !isPrivateNetworkHost(host);
  if (!trusted) throw AgentStateError("Image attachment address is not trusted.");
}

bool AgentImageSourcePolicy::isPrivateNetworkHost(std::string_view host) {
  const std::string lowered = text::toLower(host);
  if (lowered == "localhost" || lowered.ends_with(".localhost") || lowered.ends_with(".local")) {
    return true;
  }
  QHostAddress address;
  // From here on only literal IP addresses are judged; any other name counts as not private,
  // without a lookup.
  if (!address.setAddress(QString::fromStdString(lowered))) return false;
  if (address.isLoopback() || address.isLinkLocal() || address.isSiteLocal() ||
      address.isUniqueLocalUnicast() || address.isNull()) {
    return true;
  }
  static const std::pair<QHostAddress, int> kPrivate[] = {
      QHostAddress::parseSubnet(QStringLiteral("10.0.0.0/8")),
      QHostAddress::parseSubnet(QStringLiteral("172.16.0.0/12")),
      QHostAddress::parseSubnet(QStringLiteral("192.168.0.0/16")),
      QHostAddress::parseSubnet(QStringLiteral("100.64.0.0/10")),
      QHostAddress::parseSubnet(QStringLiteral("0.0.0.0/8")),
  };
  for (const auto& subnet : kPrivate) {
    if (address.isInSubnet(subnet)) return true;
  }
  return false;
}

}  // namespace trevix
