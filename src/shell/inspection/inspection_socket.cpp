/*
 * Listens on a socket named after the process and turns each accepted request line into one
 * extension call and one reply line. The constructor prepares the folder, the listening socket and
 * the token file in that order, and throws at the first step that fails. Incoming bytes go through
 * readFrom, which cuts them into lines, to answer, which checks the token before it looks at the
 * method. The extension runs as a launched coroutine, so replies on one connection come as calls
 * finish, not necessarily in the order of the requests.
 */
#include "shell/inspection/inspection_socket.h"

#include "base/async/launch.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/value.h"
#include "shell/inspection/inspection_extensions.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QPointer>
#include <QtCore/QStandardPaths>
#include <QtNetwork/QLocalServer>
#include <QtNetwork/QLocalSocket>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace trevix {

namespace {

// Longer lines are refused: a request is a command and a few texts.
constexpr qsizetype kMaxInspectionLine = 64 * 1024;

// Takes a phrase without its full stop: "the user has no runtime folder" becomes "Could not serve
// inspection: the user has no runtime folder."
Error inspectionUnavailable(const std::string& what) {
  return Error("inspection_unavailable", "Could not serve inspection: " + what + ".");
}

// A short write counts as a failure, since a tool would otherwise read a cut token. The mode given
// to open applies only when the file is created, so fchmod brings an existing file to 0600 as
// well. O_NOFOLLOW makes open fail on a symbolic link at the path.
void writeOwnerOnly(const std::filesystem::path& path, const std::string& contents) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw inspectionUnavailable("cannot write " + path.string());
  const bool written =
      ::write(fd, contents.data(), contents.size()) == static_cast<ssize_t>(contents.size()) &&
      ::fchmod(fd, 0600) == 0;
  ::close(fd);
  if (!written) throw inspectionUnavailable("cannot write " + path.string());
}

// Compares without stopping at the first difference.
bool sameToken(const std::string& given, const std::string& expected) {
  if (given.size() != expected.size()) return false;
  // Differing bits accumulate: 'a' (0x61) against 'c' (0x63) sets 0x02, and no later equal pair
  // clears it.
  unsigned char difference = 0;
  for (std::size_t i = 0; i < given.size(); ++i) {
    difference |= static_cast<unsigned char>(given[i] ^ expected[i]);
  }
  return difference == 0;
}

// JSON escapes line breaks inside texts, so the newline added here is what ends the reply.
void sendLine(QLocalSocket* connection, const Value& reply) {
  const std::string line = reply.dump() + "\n";
  connection->write(line.data(), static_cast<qint64>(line.size()));
  connection->flush();
}

}  // namespace

std::filesystem::path InspectionSocket::defaultFolder() {
  const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  if (runtime.isEmpty()) throw inspectionUnavailable("the user has no runtime folder");
  return std::filesystem::path(runtime.toStdString()) / "trevix-rivu";
}

InspectionSocket::InspectionSocket(std::shared_ptr<InspectionExtensions> extensions,
                                   std::filesystem::path folder)
    : m_extensions(std::move(extensions)) {
  // mkdir makes only the last folder, so its parent must exist. An existing entry passes here
  // because the check below decides whether it will do.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    throw inspectionUnavailable("cannot make " + folder.string());
  }
  struct stat info {};
  // lstat does not follow links, so a link to a folder is refused. So is any group or other
  // permission: 0750 & 077 leaves 050, while 0700 leaves 0.
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid() ||
      (info.st_mode & 077) != 0) {
    throw inspectionUnavailable(folder.string() + " is not a folder of this user alone");
  }
  const std::string stem = "inspection-" + std::to_string(QCoreApplication::applicationPid());
  m_socketPath = folder / (stem + ".sock");
  m_tokenPath = folder / (stem + ".token");
  m_token = toHex(secureRandomBytes(32));

  m_server = new QLocalServer(this);
  m_server->setSocketOptions(QLocalServer::UserAccessOption);
  const QString name = QString::fromStdString(m_socketPath.string());
  // A process that ended without running the destructor leaves its socket file behind, and a later
  // process given the same id could not listen on that name.
  QLocalServer::removeServer(name);
  if (!m_server->listen(name)) throw inspectionUnavailable(m_server->errorString().toStdString());
  if (::chmod(m_socketPath.c_str(), 0600) != 0) {
    m_server->close();
    throw inspectionUnavailable("cannot restrict " + m_socketPath.string());
  }
  // Written after listening, so a tool that reads this run's token finds the socket already there.
  writeOwnerOnly(m_tokenPath, m_token + "\n");
  connect(m_server, &QLocalServer::newConnection, this, &InspectionSocket::accept);
}

InspectionSocket::~InspectionSocket() {
  if (m_server) m_server->close();
  // The error_code overloads keep a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove(m_tokenPath, ignored);
  std::filesystem::remove(m_socketPath, ignored);
}

void InspectionSocket::accept() {
  while (QLocalSocket* connection = m_server->nextPendingConnection()) {
    connect(connection, &QLocalSocket::disconnected, connection, &QObject::deleteLater);
    connect(connection, &QLocalSocket::readyRead, this,
            [this, connection] { readFrom(connection); });
  }
}

void InspectionSocket::readFrom(QLocalSocket* connection) {
  while (connection->canReadLine()) {
    // At most 65536 bytes come back, newline included. A longer line arrives without its newline
    // and is refused instead of being parsed in pieces.
    const QByteArray line = connection->readLine(kMaxInspectionLine);
    if (!line.endsWith('\n')) {
      sendLine(connection, Value{{"error", "The request is too long."}});
      connection->disconnectFromServer();
      return;
    }
    answer(connection, line.trimmed().toStdString());
    // A refused token closes the connection inside answer, and the lines buffered behind it are
    // dropped.
    if (connection->state() != QLocalSocket::ConnectedState) return;
  }
  // No newline has come yet: up to 65536 bytes wait for more data, and one byte beyond that ends
  // the connection.
  if (connection->bytesAvailable() > kMaxInspectionLine) {
    sendLine(connection, Value{{"error", "The request is too long."}});
    connection->disconnectFromServer();
  }
}

void InspectionSocket::answer(QLocalSocket* connection, const std::string& line) {
  // Parsing without exceptions gives malformed text a value that is no object, so it is refused
  // like a missing token.
  const Value request = Value::parse(line, nullptr, false);
  const bool authorised = request.is_object() && request.contains("token") &&
                          request["token"].is_string() &&
                          sameToken(request["token"].get<std::string>(), m_token);
  if (!authorised) {
    sendLine(connection, Value{{"error", "Refused: this request does not carry the token."}});
    connection->disconnectFromServer();
    return;
  }
  if (!request.contains("method") || !request["method"].is_string()) {
    sendLine(connection, Value{{"error", "The request names no method."}});
    return;
  }
  InspectionParameters parameters;
  if (request.contains("params") && request["params"].is_object()) {
    for (const auto& [key, value] : request["params"].items()) {
      // Other values are dropped without an error: {"command": "open", "depth": 3} passes on only
      // the command.
      if (value.is_string()) parameters[key] = value.get<std::string>();
    }
  }
  // The state travels as coroutine parameters, not captures: parameters live in the coroutine's
  // frame, while the lambda is a temporary that is gone once the call first suspends and control
  // returns.
  launch(
      [](std::shared_ptr<InspectionExtensions> extensions, QPointer<QLocalSocket> connection,
         std::string method, InspectionParameters parameters) -> QCoro::Task<void> {
        Value reply;
        try {
          reply = Value{
              {"result", co_await extensions->call(std::move(method), std::move(parameters))}};
        } catch (const std::exception& e) {
          // A method nobody registered also ends here, as the not-found error of the extensions.
          reply = Value{{"error", std::string(e.what())}};
        }
        if (connection && connection->state() == QLocalSocket::ConnectedState) {
          sendLine(connection.data(), reply);
        }
      }(m_extensions, QPointer<QLocalSocket>(connection), request["method"].get<std::string>(),
                                                              std::move(parameters)),
      "answer an inspection request");
}

}  // namespace trevix
