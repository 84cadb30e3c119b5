#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace trevix {

// The origin of the storage service's download address, from the backend configuration: the
// only place attachment bytes are fetched from. An address is admitted when it has exactly this
// scheme, host and port and no user information; plain http is admitted only when the download
// address itself is on a loopback host (the embedded backend serves downloads there).
class StorageDownloadOrigin {
 public:
  // None for an address that is neither https nor http on a loopback host, or that does not
  // parse.
  static std::optional<StorageDownloadOrigin> fromAddress(std::string_view downloadAddress);

  bool admits(std::string_view address) const;

  const std::string& scheme() const { return m_scheme; }
  const std::string& host() const { return m_host; }
  int port() const { return m_port; }
  // "https://host:443".
  std::string text() const;

  friend bool operator==(const StorageDownloadOrigin&, const StorageDownloadOrigin&) = default;

 private:
  StorageDownloadOrigin(std::string scheme, std::string host, int port)
      : m_scheme(std::move(scheme)), m_host(std::move(host)), m_port(port) {}

  std::string m_scheme;
  std::string m_host;
  int m_port = 0;
};

}  // namespace trevix
