#pragma once

// A browser's side of HTTP/1.1 written by hand, so that tests choose every header (Host,
// Origin, Cookie, Accept) and see every header of the answer: requests on one kept connection,
// answers read by their framing (length, chunks, or the connection's end), chunks undone, gzip
// left as sent.

#include "support/run_task.h"

#include <QtNetwork/QTcpSocket>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace trevix::test {

struct RawResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;

  std::optional<std::string> header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
      if (key == name) return value;
    }
    return std::nullopt;
  }
  std::vector<std::string> headerValues(const std::string& name) const {
    std::vector<std::string> values;
    for (const auto& [key, value] : headers) {
      if (key == name) values.push_back(value);
    }
    return values;
  }
};

using RawHeaders = std::vector<std::pair<std::string, std::string>>;

class RawHttpConnection {
 public:
  explicit RawHttpConnection(std::uint16_t port) : m_port(port) {
    m_socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    spinUntil([this] { return m_socket.state() == QAbstractSocket::ConnectedState; });
  }

  bool isOpen() const { return m_socket.state() == QAbstractSocket::ConnectedState; }

  // Host defaults to 127.0.0.1:<port>; a header with an empty value is left out. The body goes
  // with its content-length unless a transfer-encoding header is given (then it is sent as is).
  RawResponse request(const std::string& method, const std::string& target, RawHeaders headers = {},
                      const std::string& body = {}) {
    std::string head = method + " " + target + " HTTP/1.1\r\n";
    bool hasHost = false;
    bool chunked = false;
    for (const auto& [name, value] : headers) {
      hasHost = hasHost || name == "host";
      chunked = chunked || name == "transfer-encoding";
      if (!value.empty()) head += name + ": " + value + "\r\n";
    }
    if (!hasHost) head += "host: 127.0.0.1:" + std::to_string(m_port) + "\r\n";
    if (!body.empty() && !chunked)
      head += "content-length: " + std::to_string(body.size()) + "\r\n";
    m_socket.write(QByteArray::fromStdString(head + "\r\n" + body));
    return readResponse(method == "HEAD");
  }

  RawResponse readResponse(bool headOnly = false) {
    std::size_t end = std::string::npos;
    spinUntil([&] {
      pull();
      end = m_buffer.find("\r\n\r\n");
      return end != std::string::npos || !isOpen();
    });
    RawResponse response;
    if (end == std::string::npos) return response;
    const std::string head = m_buffer.substr(0, end);
    m_buffer.erase(0, end + 4);
    std::size_t lineEnd = head.find("\r\n");
    const std::string statusLine = head.substr(0, lineEnd);
    response.status = std::stoi(statusLine.substr(9, 3));
    while (lineEnd != std::string::npos) {
      const std::size_t next = head.find("\r\n", lineEnd + 2);
      const std::string line = head.substr(
          lineEnd + 2, next == std::string::npos ? std::string::npos : next - lineEnd - 2);
      const std::size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        response.headers.emplace_back(name, value);
      }
      lineEnd = next;
    }
    if (headOnly || response.status == 204 || response.status == 304 || response.status == 101) {
      return response;
    }
    if (response.header("transfer-encoding") == "chunked") {
      // Read from an offset: erasing the front of a large buffer for every chunk would cost more
      // than the answer.
      std::size_t at = 0;
      while (true) {
        std::size_t sizeEnd = std::string::npos;
        spinUntil([&] {
          pull();
          sizeEnd = m_buffer.find("\r\n", at);
          return sizeEnd != std::string::npos || !isOpen();
        });
        if (sizeEnd == std::string::npos) break;
        const std::size_t size = std::stoul(m_buffer.substr(at, sizeEnd - at), nullptr, 16);
        spinUntil([&] {
          pull();
          return m_buffer.size() >= sizeEnd + 2 + size + 2 || !isOpen();
        });
        response.body.append(m_buffer, sizeEnd + 2, size);
        at = std::min(m_buffer.size(), sizeEnd + 2 + size + 2);
        if (size == 0) break;
      }
      m_buffer.erase(0, at);
    } else if (const auto length = response.header("content-length")) {
      const std::size_t size = std::stoul(*length);
      spinUntil([&] {
        pull();
        return m_buffer.size() >= size || !isOpen();
      });
      response.body = m_buffer.substr(0, size);
      m_buffer.erase(0, std::min(size, m_buffer.size()));
    } else {
      spinUntil([&] {
        pull();
        return !isOpen();
      });
      pull();
      response.body = std::move(m_buffer);
      m_buffer.clear();
    }
    return response;
  }

  // Sends raw bytes on the connection (a request written in pieces).
  void write(const std::string& bytes) { m_socket.write(QByteArray::fromStdString(bytes)); }
  QTcpSocket& socket() { return m_socket; }

 private:
  void pull() { m_buffer += m_socket.readAll().toStdString(); }

  std::uint16_t m_port;
  QTcpSocket m_socket;
  std::string m_buffer;
};

// One request on a connection of its own.
inline RawResponse rawRequest(std::uint16_t port, const std::string& method,
                              const std::string& target, RawHeaders headers = {},
                              const std::string& body = {}) {
  RawHttpConnection connection(port);
  return connection.request(method, target, std::move(headers), body);
}

}  // namespace trevix::test
