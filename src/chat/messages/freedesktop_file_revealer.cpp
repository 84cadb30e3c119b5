/*
 * Shows a file in the desktop's file manager, trying two ways in order. reveal() first asks a
 * ShowItems function, by default the D-Bus call in showItemsOverSessionBus(), and if that says no
 * it has the parent folder opened. Only when both fail does it throw.
 */
#include "chat/messages/freedesktop_file_revealer.h"

#include "base/error.h"

#include <QtCore/QFileInfo>
#include <QtCore/QUrl>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusPendingCall>
#include <QtDBus/QDBusPendingReply>

#include <qcoro/qcorodbuspendingcall.h>

#include <filesystem>
#include <utility>

namespace trevix {

namespace {
// The file manager answers at once or not at all; a missing one must not hold the reveal.
constexpr int kShowItemsTimeoutMs = 5000;
}  // namespace

FreedesktopFileRevealer::FreedesktopFileRevealer(FolderOpener openFolder, ShowItems showItems)
    : m_openFolder(std::move(openFolder)),
      m_showItems(showItems ? std::move(showItems) : ShowItems(&showItemsOverSessionBus)) {}

// Gives false for a missing bus, an error reply or a timeout, so that reveal() can move on to the
// folder.
QCoro::Task<bool> FreedesktopFileRevealer::showItemsOverSessionBus(std::string fileUri) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) co_return false;
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.FileManager1"),
      QStringLiteral("/org/freedesktop/FileManager1"),
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
  // The method takes a list of URIs, so the single file is wrapped in one.
  call << QStringList{QString::fromStdString(fileUri)} << QString();
  const QDBusPendingCall pending = bus.asyncCall(call, kShowItemsTimeoutMs);
  const QDBusMessage reply = co_await pending;
  co_return reply.type() == QDBusMessage::ReplyMessage;
}

QCoro::Task<void> FreedesktopFileRevealer::reveal(std::string path) {
  const std::string fileUri =
      QUrl::fromLocalFile(QString::fromStdString(path)).toString(QUrl::FullyEncoded).toStdString();
  // Both functions are copied into the coroutine frame before the first await, so the rest runs
  // without touching the object's members.
  const ShowItems showItems = m_showItems;
  const FolderOpener openFolder = m_openFolder;
  if (co_await showItems(fileUri)) co_return;
  // The folder, never the file: opening the file would run a script or a launcher.
  const std::string folder = std::filesystem::path(path).parent_path().string();
  const std::string folderUri = QUrl::fromLocalFile(QString::fromStdString(folder))
                                    .toString(QUrl::FullyEncoded)
                                    .toStdString();
  // The opener may be empty; the reveal then goes straight to the error.
  if (openFolder && co_await openFolder(folderUri)) co_return;
  throw Error("file_system",
              "Finder could not reveal the file: no file manager answered for " + path);
}

}  // namespace trevix
