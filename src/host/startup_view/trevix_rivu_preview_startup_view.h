#pragma once

// The frame of every native preview surface: a phone or desktop device with a loading or failure
// card over its screen and, with window chrome, a slim toolbar (grip, close, screenshot, the
// project's icon). This object holds the view's state and rules; its QML view
// ("TrevixStartupView/PreviewStartupView.qml", made by `createItem`) draws them, and content
// (a web view, a preview engine's root item) goes into its screen below the card.
//
// Lifetime: owned by its window's record; the item it made is a child it deletes with it. The
// screenshot feedback timer goes with it; the clock and log must outlive it. GUI thread only.

#include "host/startup_view/preview_startup_layout.h"

#include <QtCore/QByteArray>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QRectF>
#include <QtCore/QString>
#include <QtCore/QUrl>
#include <QtCore/QVariantList>
#include <QtCore/QVariantMap>
#include <QtGui/QImage>
#include <QtQuick/QQuickItem>

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QQmlEngine;

namespace trevix {

class Clock;
class DebugLog;
class Timer;

class TrevixRivuPreviewStartupView : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool phone READ phone CONSTANT)
  Q_PROPERTY(bool includesWindowChrome READ includesWindowChrome CONSTANT)
  Q_PROPERTY(QString titleText READ titleText CONSTANT)
  Q_PROPERTY(QString surfaceText READ surfaceText CONSTANT)
  Q_PROPERTY(QString timeText READ timeText CONSTANT)
  Q_PROPERTY(QString statusBarText READ statusBarText CONSTANT)
  Q_PROPERTY(QString closeText READ closeText CONSTANT)
  Q_PROPERTY(QString dragText READ dragText CONSTANT)
  Q_PROPERTY(QVariantMap metrics READ metrics CONSTANT)
  Q_PROPERTY(QVariantMap glyphs READ glyphs CONSTANT)
  Q_PROPERTY(QVariantList gripDots READ gripDots CONSTANT)
  Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
  Q_PROPERTY(QString reassuranceText READ reassuranceText NOTIFY changed)
  Q_PROPERTY(bool failed READ failed NOTIFY changed)
  Q_PROPERTY(bool overlayVisible READ overlayVisible NOTIFY changed)
  Q_PROPERTY(bool spinnerRunning READ spinnerRunning NOTIFY changed)
  Q_PROPERTY(QString failureImageLabel READ failureImageLabel NOTIFY changed)
  Q_PROPERTY(bool screenshotEnabled READ screenshotEnabled NOTIFY changed)
  Q_PROPERTY(bool screenshotSucceeded READ screenshotSucceeded NOTIFY changed)
  Q_PROPERTY(QString screenshotText READ screenshotText NOTIFY changed)
  Q_PROPERTY(QString announcement READ announcement NOTIFY changed)
  Q_PROPERTY(QUrl projectIconSource READ projectIconSource NOTIFY changed)
  Q_PROPERTY(QString projectIconLabel READ projectIconLabel NOTIFY changed)
  Q_PROPERTY(QString projectTooltip READ projectTooltip NOTIFY changed)
  Q_PROPERTY(bool dark READ dark WRITE setDark NOTIFY changed)
  Q_PROPERTY(QVariantMap colors READ colors NOTIFY changed)
  Q_PROPERTY(QVariantMap layout READ layoutMap NOTIFY layoutChanged)

 public:
  static constexpr auto kFeedbackDuration = std::chrono::milliseconds(1500);

  struct Options {
    std::string projectName;
    std::string surfaceName;
    std::string presentation;
    std::string phase;
    std::optional<QImage> projectIcon{};
    bool includesWindowChrome = false;
  };

  // The clock runs the screenshot feedback's reset; the log takes the diagnostic lines (none:
  // standard output).
  TrevixRivuPreviewStartupView(Options options, Clock& clock, std::shared_ptr<DebugLog> log,
                               QObject* parent = nullptr);
  ~TrevixRivuPreviewStartupView() override;

  // The view's item from `engine`, sized by its parent; made once, then the same item.
  QQuickItem* createItem(QQmlEngine& engine, QQuickItem* parent);
  QQuickItem* item() const { return m_item; }

  const PreviewStartupLook& look() const { return m_look; }
  const PreviewStartupLayout& currentLayout() const { return m_layout; }
  QSizeF size() const { return m_size; }
  // A layout pass for the view's new size.
  Q_INVOKABLE void setSize(double width, double height);

  std::string statusTextOf(const std::string& phase) const;
  void showPhase(const std::string& phase);
  void showLoading(const std::string& phase);
  void showFailure(const std::string& message);
  void revealContent();
  void applyProjectIdentity(const std::optional<QImage>& icon, const std::string& projectName);

  // Places content in the screen below the card, kept weakly; the previous content leaves it.
  void attachWebContent(QQuickItem* content);
  QQuickItem* webContent() const { return m_webContent; }
  void setWebContentInsets(const QMarginsF& insets);
  const QMarginsF& webContentInsets() const { return m_webContentInsets; }
  // The screen's own item, where content goes; QML names it.
  Q_INVOKABLE void setScreenItem(QQuickItem* screen);

  void setScreenshotHandler(std::function<void()> handler);
  Q_INVOKABLE void saveScreenshot();
  void showScreenshotSaved(const std::string& fileName, const std::string& folderLabel,
                           bool copied);
  void showScreenshotFailed(const std::string& message);
  Q_INVOKABLE void closePreview();

  // A capture of the web content as a PNG of the whole screen: the screen's black background
  // around the content's frame; none when nothing can be drawn.
  std::optional<QByteArray> composeScreenshotPNG(const QImage& image, double scale) const;

  // Points in the item's own top-left coordinates.
  Q_INVOKABLE bool isOnDeviceBezel(QPointF point) const;
  std::optional<PreviewResizeCorner> deviceResizeCorner(QPointF point) const;

  bool phone() const { return m_look.phone; }
  bool includesWindowChrome() const { return m_look.includesWindowChrome; }
  QString titleText() const;
  QString surfaceText() const;
  static QString timeText();
  static QString statusBarText();
  static QString closeText();
  static QString dragText();
  static QVariantMap metrics();
  static QVariantMap glyphs();
  static QVariantList gripDots();
  QString statusText() const { return m_statusText; }
  QString reassuranceText() const { return m_reassuranceText; }
  bool failed() const { return m_failed; }
  bool overlayVisible() const { return m_overlayVisible; }
  bool spinnerRunning() const { return m_spinnerRunning; }
  QString failureImageLabel() const { return m_failureImageLabel; }
  bool screenshotEnabled() const;
  bool screenshotInFlight() const { return m_screenshotInFlight; }
  bool screenshotSucceeded() const { return m_screenshotSucceeded; }
  bool screenshotFailed() const { return m_screenshotFailed; }
  QString screenshotText() const { return m_screenshotText; }
  QString announcement() const { return m_announcement; }
  QUrl projectIconSource() const { return m_projectIconSource; }
  QString projectIconLabel() const { return m_projectIconLabel; }
  QString projectTooltip() const { return m_projectTooltip; }
  bool dark() const { return m_dark; }
  void setDark(bool dark);
  QVariantMap colors() const;
  QVariantMap layoutMap() const;

 Q_SIGNALS:
  void changed();
  void layoutChanged();
  // The close button: the owner closes the window as its ordinary close.
  void closeRequested();

 private:
  void announce(const QString& text);
  void startFeedbackTimer();
  void placeWebContent();
  void writeLog(const std::string& line) const;

  PreviewStartupLook m_look;
  std::string m_surfaceName;
  Clock& m_clock;
  std::shared_ptr<DebugLog> m_log;
  QPointer<QQuickItem> m_item;
  QPointer<QQuickItem> m_screen;
  QPointer<QQuickItem> m_webContent;
  QMarginsF m_webContentInsets;
  QSizeF m_size;
  PreviewStartupLayout m_layout;
  std::function<void()> m_screenshotHandler;
  std::unique_ptr<Timer> m_screenshotFeedback;
  bool m_screenshotInFlight = false;
  bool m_screenshotSucceeded = false;
  bool m_screenshotFailed = false;
  bool m_failed = false;
  bool m_overlayVisible = true;
  bool m_spinnerRunning = true;
  bool m_dark = false;
  bool m_hasIcon = false;
  QString m_statusText;
  QString m_reassuranceText;
  QString m_failureImageLabel;
  QString m_screenshotText;
  QString m_announcement;
  QUrl m_projectIconSource;
  QString m_projectIconLabel;
  QString m_projectTooltip;
};

}  // namespace trevix
