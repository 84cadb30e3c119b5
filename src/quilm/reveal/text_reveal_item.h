#pragma once

// QML's text reveal (`TextRevealer`): give it the full `text`, whether to `reveal` and whether
// reveal is `suppressed`; bind the view to `shown`. `revealed` fires on every reveal step.

#include <QtQml/qqmlregistration.h>
#include <QtQuick/QQuickItem>

#include <memory>

namespace trevix {

class TextRevealState;

class TextRevealItem : public QQuickItem {
  Q_OBJECT
  QML_NAMED_ELEMENT(TextRevealer)
  Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
  Q_PROPERTY(bool reveal READ reveal WRITE setReveal NOTIFY revealChanged)
  Q_PROPERTY(bool suppressed READ suppressed WRITE setSuppressed NOTIFY suppressedChanged)
  Q_PROPERTY(QString shown READ shown NOTIFY shownChanged)

 public:
  explicit TextRevealItem(QQuickItem* parent = nullptr);
  ~TextRevealItem() override;

  QString text() const { return m_text; }
  void setText(const QString& text);
  bool reveal() const { return m_reveal; }
  void setReveal(bool reveal);
  bool suppressed() const { return m_suppressed; }
  void setSuppressed(bool suppressed);
  QString shown() const;

 Q_SIGNALS:
  void textChanged();
  void revealChanged();
  void suppressedChanged();
  void shownChanged();
  void revealed();

 protected:
  void componentComplete() override;

 private:
  void reconcile();

  std::unique_ptr<TextRevealState> m_state;
  QString m_text;
  bool m_reveal = false;
  bool m_suppressed = false;
};

}  // namespace trevix
