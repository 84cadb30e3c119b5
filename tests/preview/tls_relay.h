#pragma once

// The quick tunnel as a viewing Mac meets it, on loopback: the relay's public names under a test
// domain are reached through an HTTP CONNECT proxy that this process's network layer is told to
// use (loopback addresses stay direct), the TLS is that of a test authority the process trusts
// while the relay lives, and the decrypted bytes go to a loopback port (a host session's
// gateway, or an upstream written for the test).

#include <QtNetwork/QNetworkProxy>
#include <QtNetwork/QSslCertificate>
#include <QtNetwork/QSslConfiguration>
#include <QtNetwork/QSslKey>
#include <QtNetwork/QTcpServer>

#include <cstdint>
#include <string>
#include <vector>

namespace trevix::test {

class TlsRelay : public QTcpServer {
 public:
  static constexpr const char* kDomain = "quick-tunnel.test";

  explicit TlsRelay(std::uint16_t targetPort);
  ~TlsRelay() override;

  void setTarget(std::uint16_t port) { m_target = port; }
  // "https://<name>.quick-tunnel.test/.trevix/live-preview/bootstrap#capability=<capability>"
  static std::string bootstrapUrl(const std::string& name, const std::string& capability);
  // How many TLS connections the relay has taken (a new HTTP client opens a new one).
  int connections() const { return m_connections; }
  const std::vector<std::string>& hosts() const { return m_hosts; }

 protected:
  void incomingConnection(qintptr descriptor) override;

 private:
  std::uint16_t m_target;
  QSslCertificate m_certificate;
  QSslKey m_key;
  QSslConfiguration m_previousDefault;
  QNetworkProxy m_previousProxy;
  int m_connections = 0;
  std::vector<std::string> m_hosts;
};

}  // namespace trevix::test
