#pragma once

// `trevix-backend` and the command-line client as programs of the build, driven by the network
// tests: a data folder prepared with the key that the server signs with, so that tests mint the
// custom tokens the backend's own functions would.

#include "backend/embedded/server/auth_token_signer.h"
#include "backend/embedded/server/embedded_backend_server.h"
#include "base/clock.h"
#include "base/value.h"
#include "support/run_task.h"

#include <QtCore/QProcess>
#include <QtCore/QStringList>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace trevix::test {

// A program of the build, with its standard output read line by line.
class Program {
 public:
  Program(const char* path, const QStringList& arguments) {
    m_process.setProgram(QString::fromUtf8(path));
    m_process.setArguments(arguments);
    m_process.start();
  }
  ~Program() {
    if (m_process.state() != QProcess::NotRunning) {
      m_process.kill();
      m_process.waitForFinished(5000);
    }
  }

  // The next line of standard output; none once the program ended or after the bound (a guard:
  // the programs answer within milliseconds).
  std::optional<std::string> nextLine(std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    test::spinUntil(
        [&] { return m_process.canReadLine() || m_process.state() == QProcess::NotRunning; },
        bound);
    if (!m_process.canReadLine()) return std::nullopt;
    std::string line = m_process.readLine().toStdString();
    while (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  }

  // The next event of the client program that `matches`, skipping the others.
  template <typename Predicate>
  std::optional<Value> nextEvent(Predicate matches) {
    while (auto line = nextLine()) {
      Value event = Value::parse(*line, nullptr, false);
      if (event.is_object() && matches(event)) return event;
    }
    return std::nullopt;
  }

  void send(const Value& command) {
    m_process.write(QByteArray::fromStdString(command.dump() + "\n"));
  }

  bool finishes() { return m_process.waitForFinished(10000); }
  int exitCode() const { return m_process.exitCode(); }
  qint64 processId() const { return m_process.processId(); }
  std::string errors() { return m_process.readAllStandardError().toStdString(); }
  std::string output() { return m_process.readAllStandardOutput().toStdString(); }

 private:
  QProcess m_process;
};

// The address a started `trevix-backend` prints ("... at ws://127.0.0.1:<port>"); none when it
// printed none.
inline std::optional<std::string> listeningUrl(Program& server) {
  const std::optional<std::string> line = server.nextLine();
  const std::string marker = " at ";
  if (!line || line->find(marker) == std::string::npos) return std::nullopt;
  return line->substr(line->rfind(marker) + marker.size());
}

// The key file the server signs with, written before it starts, so that the test mints the
// tokens that the backend's own functions would.
inline AuthTokenSigner prepareDataFolder(const std::filesystem::path& folder) {
  std::filesystem::create_directory(folder);
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
  return AuthTokenSigner::fromKeyFile(folder / EmbeddedBackendServer::kKeyFileName);
}

inline std::string customToken(const AuthTokenSigner& signer, const std::string& uid) {
  const std::int64_t now = SystemClock().now().microsecondsSinceEpoch();
  return signer.sign(
      {{"typ", "custom"}, {"uid", uid}, {"iat", now}, {"exp", now + 3'600'000'000LL}});
}

}  // namespace trevix::test
