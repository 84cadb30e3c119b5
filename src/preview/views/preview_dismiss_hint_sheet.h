#pragma once

// The preview dismiss hint as a sheet for QML (PreviewDismissHintSheet.qml): unless the user
// asked never to see it again, it explains how to leave the fullscreen preview and offers never
// to remind, to remind next time and, over a fullscreen preview, to close it. Choosing never
// writes the preference; a write that fails is logged and explained in a notice.
//
// Lifetime: a child of the view that shows it; a hint in flight holds it weakly and ends quietly
// once it is gone or `isActive` answers false. Hiding it (dismiss) answers none. Runs on the UI
// event loop.

#include "base/async/future.h"

#include <qcoro/qcorotask.h>

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtCore/QVariantMap>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace trevix {

class Clock;
class DebugLog;
class PreferencesStore;
class StringResolver;

class PreviewDismissHintSheet final : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool open READ isOpen NOTIFY changed)
  Q_PROPERTY(bool offersClose READ offersClose NOTIFY changed)
  Q_PROPERTY(bool noticeOpen READ noticeOpen NOTIFY changed)
  Q_PROPERTY(QVariantMap labels READ labels CONSTANT)
  Q_PROPERTY(double iconSize READ iconSize CONSTANT)

 public:
  struct Sources {
    Clock* clock = nullptr;
    std::shared_ptr<PreferencesStore> preferences{};
    DebugLog* log = nullptr;
    std::shared_ptr<const StringResolver> resolver{};
  };

  explicit PreviewDismissHintSheet(Sources sources, QObject* parent = nullptr);
  ~PreviewDismissHintSheet() override;

  bool isOpen() const { return m_answer != nullptr; }
  bool offersClose() const { return m_offersClose; }
  bool noticeOpen() const { return m_noticeOpen; }
  QVariantMap labels() const;
  static double iconSize();

  // Shows the hint when it should; `onCloseRequested` (optional) adds the close option and is
  // called when it is chosen. Does nothing while a hint is already open.
  static QCoro::Task<void> showIfNeeded(QPointer<PreviewDismissHintSheet> sheet,
                                        std::function<bool()> isActive,
                                        std::function<void()> onCloseRequested);

  // "suppress", "close", or anything else (remind, continue) for no answer.
  Q_INVOKABLE void answer(const QString& choice);
  Q_INVOKABLE void closeNotice();
  // Closes whatever is open with no answer (the preview stopped being shown).
  void dismiss();

 Q_SIGNALS:
  void changed();

 private:
  Sources m_sources;
  std::shared_ptr<Completer<std::string>> m_answer;
  bool m_offersClose = false;
  bool m_noticeOpen = false;
};

}  // namespace trevix
