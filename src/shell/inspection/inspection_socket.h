#pragma once

// Serves the engine's developer extensions to local tools, only when the program was started with
// its inspection switch. The hooks act as the signed-in user, so the endpoint is a Unix-domain
// socket in the user's runtime folder (folder 0700, socket 0600), never TCP, and every request
// must carry this run's random token, which sits beside the socket in an owner-only file.
//
// A request is one line of JSON: {"token": "...", "method": "ext....", "params": {"command":
// "..."}} (params are texts); the reply is one line: {"result": <the extension's JSON>} or
// {"error": "..."}. A request without the right token is refused and its connection closed.
//
// Lifetime: owned by the program beside the engine whose extensions it serves; destroying it
// closes the socket and removes the socket and token files. A call in flight holds the extensions
// and answers only while its connection is still open. Runs on the engine's event loop.

#include <QtCore/QObject>

#include <filesystem>
#include <memory>
#include <string>

class QLocalServer;
class QLocalSocket;

namespace trevix {

class InspectionExtensions;

class InspectionSocket final : public QObject {
  Q_OBJECT

 public:
  static constexpr const char* kSwitch = "--inspection";

  // Listens in `folder` (made owner-only when missing); throws Error "inspection_unavailable"
  // when it cannot.
  InspectionSocket(std::shared_ptr<InspectionExtensions> extensions, std::filesystem::path folder);
  ~InspectionSocket() override;

  // The user's runtime folder for the program's sockets.
  static std::filesystem::path defaultFolder();

  const std::filesystem::path& socketPath() const { return m_socketPath; }
  const std::filesystem::path& tokenPath() const { return m_tokenPath; }

 private:
  void accept();
  void readFrom(QLocalSocket* connection);
  void answer(QLocalSocket* connection, const std::string& line);

  std::shared_ptr<InspectionExtensions> m_extensions;
  std::filesystem::path m_socketPath;
  std::filesystem::path m_tokenPath;
  std::string m_token;
  QLocalServer* m_server = nullptr;
};

}  // namespace trevix
