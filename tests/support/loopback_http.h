#pragma once

// One HTTP/1.1 GET to a loopback address ("http://127.0.0.1:<port>/<path>"), for tests of what
// the backend serves: the whole response as sent (head and body), read until the server closes.

#include "support/run_task.h"

#include <QtCore/QUrl>
#include <QtNetwork/QTcpSocket>

#include <string>

namespace trevix::test {

inline std::string loopbackHttpGet(const std::string& address) {
  const QUrl url(QString::fromStdString(address));
  QTcpSocket socket;
  socket.connectToHost(url.host(), static_cast<quint16>(url.port()));
  const std::string target = url.path(QUrl::FullyEncoded).toStdString();
  socket.write(QByteArray::fromStdString("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  spinUntil([&] { return socket.state() == QAbstractSocket::UnconnectedState; });
  return socket.readAll().toStdString();
}

// The body of a response that loopbackHttpGet() read.
inline std::string httpBody(const std::string& response) {
  const auto end = response.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : response.substr(end + 4);
}

}  // namespace trevix::test
