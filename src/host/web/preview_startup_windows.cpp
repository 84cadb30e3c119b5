/*
 * Tracks startup windows by key, from the channel's open call until a close or a handover removes
 * the record. Channel calls come in through handle, and a close by the user comes in through the
 * handler that open puts on the window. The two kinds of close are kept apart: closing from here
 * removes the handler first, while the user's close also marks the key as cancelled. The web
 * preview then asks takeRecord for the window and consumeCancelledKey whether to go on.
 */
#include "web/preview_startup_windows.h"

#include "web/preview_startup_arguments.h"
#include "web/web_preview_surfaces.h"

#include "base/async/post.h"
#include "base/channels/channel_error.h"
#include "base/channels/channel_hub.h"
#include "base/value.h"

#include <utility>

namespace trevix {

std::shared_ptr<PreviewStartupWindows> PreviewStartupWindows::create(
    std::shared_ptr<PreviewWindowFactory> windows) {
  return std::shared_ptr<PreviewStartupWindows>(new PreviewStartupWindows(std::move(windows)));
}

PreviewStartupWindows::PreviewStartupWindows(std::shared_ptr<PreviewWindowFactory> windows)
    : m_windows(std::move(windows)) {}

void PreviewStartupWindows::registerOn(const std::shared_ptr<ChannelHub>& channels) {
  requireGuiThread("register");
  // A second call does nothing until shutdown has reset the flag, so the channel keeps one
  // handler.
  if (m_registered || !channels) return;
  m_registered = true;
  m_channels = channels;
  // The hub keeps the handler; a strong pointer in it would keep this service alive as well.
  const std::weak_ptr<PreviewStartupWindows> weak = weak_from_this();
  channels->setMethodHandler(kChannel,
                             [weak](std::string method, Value arguments) -> QCoro::Task<Value> {
                               // A service that is gone answers success, as the library expects.
                               const auto self = weak.lock();
                               if (!self) co_return Value();
                               co_return self->handle(method, arguments);
                             });
}

void PreviewStartupWindows::shutdown() {
  requireGuiThread("shutdown");
  // Windows close first, without adding cancelled keys; then the keys left by earlier user closes
  // are dropped. Afterwards registerOn works again.
  closeAll("");
  m_cancelledKeys.clear();
  if (const auto channels = m_channels.lock(); channels && m_registered) {
    channels->setMethodHandler(kChannel, nullptr);
  }
  m_registered = false;
  m_channels.reset();
}

void PreviewStartupWindows::closeAll(const std::string&) {
  std::map<std::string, std::shared_ptr<Record>> records;
  // The map is emptied before any window closes, so the loop cannot be disturbed by changes to
  // m_records made during a close.
  records.swap(m_records);
  for (const auto& [key, record] : records) closeRecord(*record);
}

Value PreviewStartupWindows::handle(const std::string& method, const Value& arguments) {
  requireGuiThread("handle");
  requireStartupArgumentMap(arguments);
  if (method == "open") {
    open(arguments);
    return nullptr;
  }
  if (method == "update" || method == "fail" || method == "close") {
    const std::string key = requiredStartupText(arguments, "key", "key");
    const bool update = method == "update";
    std::string text;
    // The text is checked before the key is looked up, so an update without a phase is refused
    // even for an unknown key. An unknown key with valid text answers success, since the user may
    // have closed the window or a preview may have taken it.
    if (update) text = requiredStartupText(arguments, "phase", "phase");
    if (method == "fail") text = requiredStartupText(arguments, "failure", "failure");
    const auto found = m_records.find(key);
    if (found == m_records.end()) return nullptr;
    // This copy keeps the record alive after the erase below has dropped the map's reference.
    const std::shared_ptr<Record> record = found->second;
    if (method == "close") {
      m_records.erase(found);
      closeRecord(*record);
    } else if (record->window && update) {
      record->window->showPhase(text);
    } else if (record->window) {
      record->window->showFailure(text);
      record->window->raise(false);
    }
    return nullptr;
  }
  throw MethodNotImplemented();
}

void PreviewStartupWindows::open(const Value& arguments) {
  const std::string key = requiredStartupText(arguments, "key", "key");
  // Even when a later argument is refused: a new open is no longer the cancelled one.
  m_cancelledKeys.erase(key);
  // Phase, name and icon are checked before the lookup, so a bad one is refused without changing
  // an existing window. The remaining arguments are read for a new window only.
  const std::string phase = requiredStartupText(arguments, "phase", "phase");
  const std::string projectName = requiredStartupText(arguments, "projectName", "project name");
  const std::optional<std::string> icon = startupIconArgument(arguments);
  if (const auto found = m_records.find(key); found != m_records.end()) {
    const std::shared_ptr<PreviewWindowSurface> window = found->second->window;
    if (window) {
      // A failure on show stays there when the same key is opened again; name and icon are still
      // refreshed.
      if (!window->showsFailure()) window->showPhase(phase);
      window->applyProjectIdentity(icon, projectName);
      window->raise(false);
    }
    return;
  }
  const std::string surfaceName = requiredStartupText(arguments, "surfaceName", "surface name");
  const std::string presentation = startupPresentationArgument(arguments);
  const QSizeF size = startupDimensionArguments(arguments, presentation);
  const auto record = std::make_shared<Record>();
  record->key = key;
  record->window = m_windows->newWindow({.presentation = presentation,
                                         .projectName = projectName,
                                         .surfaceName = surfaceName,
                                         .phase = phase,
                                         .iconBytes = icon,
                                         .sizing = startupWindowSizing(presentation, size),
                                         .centred = true});
  m_records[key] = record;
  // The record owns the window and the window holds this handler, so a strong record pointer here
  // would form a cycle that never frees either.
  const std::weak_ptr<PreviewStartupWindows> weakSelf = weak_from_this();
  const std::weak_ptr<Record> weakRecord = record;
  record->window->setWillCloseHandler([weakSelf, weakRecord] {
    const auto self = weakSelf.lock();
    const auto closing = weakRecord.lock();
    if (self && closing) self->recordWindowWillClose(closing);
  });
  // A new window asks for activation; opening the same key again raises the window without it.
  record->window->raise(true);
}

void PreviewStartupWindows::closeRecord(Record& record) {
  if (record.isClosing) return;
  // Set before the window is touched, so a nested call for the same record returns at once.
  record.isClosing = true;
  if (!record.window) return;
  // The handler goes first, so a close of ours never marks the key cancelled.
  record.window->setWillCloseHandler(nullptr);
  record.window->close();
  record.window.reset();
}

void PreviewStartupWindows::recordWindowWillClose(const std::shared_ptr<Record>& record) {
  if (record->isClosing) return;
  const auto found = m_records.find(record->key);
  // The key may already belong to a newer record, so the entry goes only when it is this very one.
  // The key is marked cancelled in both cases.
  if (found != m_records.end() && found->second == record) m_records.erase(found);
  m_cancelledKeys.insert(record->key);
  if (!record->window) return;
  // The window is inside its own close: it goes once that has returned.
  std::shared_ptr<PreviewWindowSurface> window = std::move(record->window);
  window->setWillCloseHandler(nullptr);
  // The empty task exists for its capture, which holds the window until the event loop runs it.
  post([window] {});
}

std::shared_ptr<PreviewStartupWindows::Record> PreviewStartupWindows::takeRecord(
    const std::string& key) {
  requireGuiThread("takeRecord");
  const auto found = m_records.find(key);
  if (found == m_records.end()) return nullptr;
  std::shared_ptr<Record> record = found->second;
  m_records.erase(found);
  // The taker keeps the record alive, so the old handler would still find it and mark the key
  // cancelled when the user closes the window later.
  if (record->window) record->window->setWillCloseHandler(nullptr);
  return record;
}

bool PreviewStartupWindows::consumeCancelledKey(const std::string& key) {
  // The answer is given once: a second call returns false unless the user has closed another
  // window of that key.
  return m_cancelledKeys.erase(key) > 0;
}

}  // namespace trevix
