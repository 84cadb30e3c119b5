#pragma once

// Opens what a message links to: a file on this computer is revealed in the file manager; web
// and mail addresses go to the system's URL opener; any other scheme is logged and dropped, since
// a custom scheme in an agent's or member's message could start a program.
//
// Lifetime: one per engine, held by std::shared_ptr by the chat's views; the log must outlive it.
// Opening runs in the background and never reaches the user: failures are only logged. Runs on
// the engine's event loop.

#include "chat/messages/local_file_link.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace trevix {

class DebugLog;

class MessageLink : public std::enable_shared_from_this<MessageLink> {
 public:
  enum class Action { openExternally, reveal, drop };
  using UrlOpener = std::function<QCoro::Task<void>(std::string address)>;

  MessageLink(UrlOpener opener, std::shared_ptr<LocalFileLink> files, DebugLog& log);

  // Trims and parses the text; an address starts openUri without waiting.
  void open(std::string text);
  QCoro::Task<void> openUri(std::string address);

  static Action classify(std::string_view address);

 private:
  UrlOpener m_opener;
  std::shared_ptr<LocalFileLink> m_files;
  DebugLog& m_log;
};

}  // namespace trevix
