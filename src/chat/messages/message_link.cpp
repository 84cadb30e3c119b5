/*
 * Sorts a message's link by its scheme and opens it in the background. open trims and checks the
 * text and launches openUri, which asks classify what to do and then awaits the file link or the
 * URL opener. Whatever is thrown on the way, a refused scheme included, ends in one catch block
 * and is logged from there.
 */
#include "chat/messages/message_link.h"

#include "base/async/launch.h"
#include "base/error.h"
#include "base/log.h"
#include "base/text.h"

#include <QtCore/QString>
#include <QtCore/QUrl>

#include <utility>

namespace trevix {

MessageLink::MessageLink(UrlOpener opener, std::shared_ptr<LocalFileLink> files, DebugLog& log)
    : m_opener(std::move(opener)), m_files(std::move(files)), m_log(log) {}

MessageLink::Action MessageLink::classify(std::string_view address) {
  const QUrl url(QString::fromUtf8(address.data(), static_cast<qsizetype>(address.size())));
  if (!url.isValid()) return Action::drop;
  const QString scheme = url.scheme().toLower();
  if (scheme == QLatin1String("http") || scheme == QLatin1String("https")) {
    return url.host().isEmpty() ? Action::drop : Action::openExternally;
  }
  if (scheme == QLatin1String("mailto")) return Action::openExternally;
  if (scheme == QLatin1String("file")) return Action::reveal;
  const QString path = url.path();
  // A bare path counts as a local file only without scheme and authority: /tmp/a.txt is revealed,
  // while in //host/a.txt the host is an authority and the link is dropped.
  if (scheme.isEmpty() && url.authority().isEmpty() &&
      (path.startsWith(QLatin1Char('/')) || path.startsWith(QLatin1String("~/")))) {
    return Action::reveal;
  }
  return Action::drop;
}

void MessageLink::open(std::string text) {
  const std::string trimmed = text::trim(text);
  if (trimmed.empty() || !QUrl(QString::fromStdString(trimmed)).isValid()) return;
  launch(openUri(trimmed), "open a message link");
}

QCoro::Task<void> MessageLink::openUri(std::string address) {
  // Taken before the first await, because the object may be gone when the task resumes; the log is
  // then left alone.
  const std::weak_ptr<MessageLink> weak = weak_from_this();
  std::exception_ptr failure;
  try {
    const Action action = classify(address);
    if (action == Action::reveal) {
      // The local copy keeps the file link alive across the await even if this object goes away.
      const std::shared_ptr<LocalFileLink> files = m_files;
      if (!files) throw Error("file_system", "Files cannot be revealed here.");
      if (co_await files->reveal(address)) co_return;
    } else if (action == Action::openExternally) {
      const UrlOpener opener = m_opener;
      if (opener) co_await opener(address);
      co_return;
    } else {
      throw Error("unsupported_link", "The link's scheme is not opened from messages.");
    }
  } catch (...) {
    failure = std::current_exception();
  }
  const auto self = weak.lock();
  if (self && failure) {
    self->m_log.write("Could not open a message link.", DebugLog::errorText(failure),
                      "Trevix Rivu");
  }
}

}  // namespace trevix
