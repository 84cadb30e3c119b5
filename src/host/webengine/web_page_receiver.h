#pragma once

// The QObjects a web page view's QML side and its shim call: they only hand on to the view.
// Kept apart from the view's header so that moc reads Qt's headers alone.
//
// Lifetime: owned by their view, which outlives them. GUI thread only.

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QUrl>
#include <QtCore/QVariant>

namespace trevix {

class WebPageTarget {
 public:
  virtual ~WebPageTarget() = default;
  virtual bool navigationRequested(const QUrl& url, bool mainFrame, bool linkActivated) = 0;
  virtual void newWindowRequested(const QUrl& url, bool userInitiated) = 0;
  virtual void permissionRequested(const QUrl& origin, int feature, const QString& kind) = 0;
  virtual void loadingChanged(int status, int errorCode, const QString& errorString,
                              const QUrl& url) = 0;
  virtual void renderProcessTerminated() = 0;
  virtual void evaluated(int serial, const QVariant& result) = 0;
  virtual void posted(const QString& token, const QString& handler, const QVariant& body) = 0;
};

// What the view's QML calls.
class WebPageReceiver : public QObject {
  Q_OBJECT

 public:
  explicit WebPageReceiver(WebPageTarget& target) : m_target(target) {}

  Q_INVOKABLE bool navigationRequested(const QUrl& url, bool mainFrame, bool linkActivated) {
    return m_target.navigationRequested(url, mainFrame, linkActivated);
  }
  Q_INVOKABLE void newWindowRequested(const QUrl& url, bool userInitiated) {
    m_target.newWindowRequested(url, userInitiated);
  }
  Q_INVOKABLE void permissionRequested(const QUrl& origin, int feature, const QString& kind) {
    m_target.permissionRequested(origin, feature, kind);
  }
  Q_INVOKABLE void loadingChanged(int status, int errorCode, const QString& errorString,
                                  const QUrl& url) {
    m_target.loadingChanged(status, errorCode, errorString, url);
  }
  Q_INVOKABLE void renderProcessTerminated() { m_target.renderProcessTerminated(); }
  Q_INVOKABLE void evaluated(int serial, const QVariant& result) {
    m_target.evaluated(serial, result);
  }

 private:
  WebPageTarget& m_target;
};

// The object the page's shim reaches over the WebChannel.
class WebPageBridge : public QObject {
  Q_OBJECT

 public:
  explicit WebPageBridge(WebPageTarget& target) : m_target(target) {}

  Q_INVOKABLE void post(const QString& token, const QString& handler, const QVariant& body) {
    m_target.posted(token, handler, body);
  }

 private:
  WebPageTarget& m_target;
};

}  // namespace trevix
