/*
 * Makes a throwaway certificate, has the process trust it and sends the process's proxied traffic
 * through a listener on loopback. A connection passes three stages on one socket: a clear CONNECT
 * request, a server-side TLS handshake, then bytes copied both ways to the target port. The
 * constructor replaces Qt's default TLS configuration and application proxy, which are shared by
 * the whole process, and the destructor puts the saved ones back. Create the relay before the
 * client whose requests it should carry.
 */
#include "tls_relay.h"

#include <QtNetwork/QSslSocket>
#include <QtNetwork/QTcpSocket>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace trevix::test {

namespace {

// A self-signed authority and server certificate in one, for every name below the test domain
// and the backend's own relay domain (what the embedded backend accepts as a public address);
// made for the run, so no key is kept in the tree.
std::pair<QByteArray, QByteArray> makeRelayCertificate() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* certificate = X509_new();
  if (!key || !certificate) throw std::runtime_error("no test certificate");
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), 7);
  // Valid from a minute ago until a day from now, so a check made in the same second as the
  // signing does not find it not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(certificate), -60);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 24 * 3600);
  X509_set_pubkey(certificate, key);
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Preview test relay"), -1, -1,
                             0);
  // The issuer is the certificate's own subject, which together with signing by its own key makes
  // it self-signed; adding it as an authority is then enough for verification.
  X509_set_issuer_name(certificate, name);
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  // A wildcard stands for one label: "a.quick-tunnel.test" matches, "a.b.quick-tunnel.test" does
  // not, so relay names must hold no dot.
  for (const auto& [nid, value] : {std::pair{NID_subject_alt_name,
                                             "DNS:*.quick-tunnel.test,DNS:*.quick-tunnel.trevix-rivu.net"},
                                   std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
  }
  X509_sign(certificate, key, EVP_sha256());
  const auto pem = [](auto write) {
    BIO* out = BIO_new(BIO_s_mem());
    write(out);
    char* data = nullptr;
    const long size = BIO_get_mem_data(out, &data);
    // The data pointer belongs to the BIO, so the bytes are copied before it is freed.
    QByteArray bytes(data, static_cast<qsizetype>(size));
    BIO_free(out);
    return bytes;
  };
  const QByteArray certificatePem = pem([&](BIO* out) { PEM_write_bio_X509(out, certificate); });
  const QByteArray keyPem = pem(
      [&](BIO* out) { PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(certificate);
  EVP_PKEY_free(key);
  return {certificatePem, keyPem};
}

// Bytes both ways between two sockets until either side ends.
void pipe(QTcpSocket* from, QTcpSocket* to) {
  // Called once for each direction. `to` is the context object, so the copying stops when either
  // socket is destroyed.
  QObject::connect(from, &QTcpSocket::readyRead, to, [from, to] { to->write(from->readAll()); });
  QObject::connect(from, &QTcpSocket::disconnected, to, [to] { to->disconnectFromHost(); });
}

}  // namespace

TlsRelay::TlsRelay(std::uint16_t targetPort) : m_target(targetPort) {
  const auto [certificatePem, keyPem] = makeRelayCertificate();
  m_certificate = QSslCertificate(certificatePem);
  m_key = QSslKey(keyPem, QSsl::Rsa);
  // Saved before the change, for the destructor. Relays that overlap must be destroyed in reverse
  // order of creation, or the later one would bring back the settings of the earlier one.
  m_previousDefault = QSslConfiguration::defaultConfiguration();
  QSslConfiguration trusting = m_previousDefault;
  trusting.addCaCertificate(m_certificate);
  QSslConfiguration::setDefaultConfiguration(trusting);
  // Port 0 lets the system pick a free port, so listening has to come before serverPort() is read
  // for the proxy.
  listen(QHostAddress::LocalHost, 0);
  m_previousProxy = QNetworkProxy::applicationProxy();
  QNetworkProxy::setApplicationProxy(
      QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), serverPort()));
}

TlsRelay::~TlsRelay() {
  QNetworkProxy::setApplicationProxy(m_previousProxy);
  QSslConfiguration::setDefaultConfiguration(m_previousDefault);
  close();
}

std::string TlsRelay::bootstrapUrl(const std::string& name, const std::string& capability) {
  return "https://" + name + "." + kDomain +
         "/.trevix/live-preview/bootstrap#capability=" + capability;
}

// CONNECT first, in the clear; then TLS as the named relay host, then the target's bytes.
void TlsRelay::incomingConnection(qintptr descriptor) {
  auto* socket = new QSslSocket(this);
  socket->setSocketDescriptor(descriptor);
  socket->setLocalCertificate(m_certificate);
  socket->setPrivateKey(m_key);
  auto head = std::make_shared<QByteArray>();
  auto connected = std::make_shared<bool>(false);
  QObject::connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
  QObject::connect(socket, &QSslSocket::readyRead, socket, [this, socket, head, connected] {
    // After the CONNECT head this handler must leave the bytes alone: they are decrypted data for
    // the handler that pipe() installs.
    if (*connected) return;
    head->append(socket->readAll());
    // The head can arrive in several reads, so it is gathered until the blank line that ends it.
    const qsizetype end = head->indexOf("\r\n\r\n");
    if (end < 0) return;
    // The second word is the host with its port: "CONNECT a.quick-tunnel.test:443 HTTP/1.1"
    // records "a.quick-tunnel.test:443".
    const QList<QByteArray> first = head->left(head->indexOf("\r\n")).split(' ');
    m_hosts.push_back(first.value(1).toStdString());
    *connected = true;
    socket->write("HTTP/1.1 200 Connection established\r\n\r\n");
    ++m_connections;
    // A child of the client socket, so both go together.
    auto* target = new QTcpSocket(socket);
    QObject::connect(socket, &QSslSocket::encrypted, socket, [socket, target, this] {
      pipe(socket, target);
      pipe(target, socket);
      // The port is read once the handshake is done, so setTarget() applies to later connections
      // and leaves open ones where they are.
      target->connectToHost(QHostAddress::LocalHost, m_target);
    });
    // Started after the clear 200 was written, since the client begins its handshake on receiving
    // that answer.
    socket->startServerEncryption();
  });
}

}  // namespace trevix::test
