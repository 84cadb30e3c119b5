#pragma once

// The loading state of the lightbox's image (`LightboxImageLoad`): a 30-second limit on the
// engine's Clock for the first frame, and the retry that evicts the image from its cache and
// builds a new image view (`retryCount` keys it). The image view reports `frameArrived()` and
// `loadFailed()`. Lives on the engine's loop; a retry's eviction holds only a QPointer to it and
// stops quietly when the view has gone.

#include <QtQml/qqmlregistration.h>
#include <QtCore/QObject>
#include <QtCore/QUrl>
#include <QtQml/QQmlParserStatus>

#include <qcoro/qcorotask.h>

#include <memory>

namespace trevix {

class Timer;

class LightboxImageLoad : public QObject, public QQmlParserStatus {
  Q_OBJECT
  QML_ELEMENT
  Q_INTERFACES(QQmlParserStatus)
  Q_PROPERTY(QUrl source READ source WRITE setSource NOTIFY sourceChanged)
  Q_PROPERTY(bool hasSource READ hasSource NOTIFY sourceChanged)
  Q_PROPERTY(bool timedOut READ timedOut NOTIFY timedOutChanged)
  Q_PROPERTY(int retryCount READ retryCount NOTIFY retryCountChanged)
  Q_PROPERTY(bool retrying READ retrying NOTIFY retryingChanged)
  // The image view reported a failure since the last (re)load.
  Q_PROPERTY(bool failed READ failed NOTIFY failedChanged)
  // What the view shows in place of the image: no source, a time-out or a failure.
  Q_PROPERTY(bool showsFailure READ showsFailure NOTIFY showsFailureChanged)

 public:
  static constexpr int kFirstFrameLimitSeconds = 30;

  explicit LightboxImageLoad(QObject* parent = nullptr);
  ~LightboxImageLoad() override;

  QUrl source() const { return m_source; }
  void setSource(const QUrl& source);
  bool hasSource() const { return !m_source.isEmpty(); }
  bool timedOut() const { return m_timedOut; }
  int retryCount() const { return m_retryCount; }
  bool retrying() const { return m_retrying; }
  bool failed() const { return m_failed; }
  bool showsFailure() const { return !hasSource() || m_timedOut || m_failed; }
  bool isTimerRunning() const;

  // The image view's reports: its first frame (or an image available at once), or its failure.
  Q_INVOKABLE void frameArrived();
  Q_INVOKABLE void loadFailed();
  Q_INVOKABLE void retry();

  void classBegin() override {}
  void componentComplete() override;

 Q_SIGNALS:
  void sourceChanged();
  void timedOutChanged();
  void retryCountChanged();
  void retryingChanged();
  void failedChanged();
  void showsFailureChanged();

 private:
  void beginLoading();
  void setTimedOut(bool timedOut);
  void setRetrying(bool retrying);
  void setFailed(bool failed);
  static QCoro::Task<void> evictAndReload(QPointer<LightboxImageLoad> self);

  QUrl m_source;
  std::unique_ptr<Timer> m_timer;
  bool m_timedOut = false;
  bool m_retrying = false;
  bool m_failed = false;
  bool m_complete = false;
  int m_retryCount = 0;
};

}  // namespace trevix
