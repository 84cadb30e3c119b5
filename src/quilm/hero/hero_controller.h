#pragma once

// The hero flights of one application frame (`HeroController`, which the frame makes and
// disposes with itself). `fly(leavingPage, comingPage, restingPlace)` starts one flight per tag
// that both pages hold (see heroFlights): from where the leaving Hero is now to where the coming
// Hero will be once its page rests at `restingPlace` (the navigator), in the coordinates of
// `overlay`, over kHeroFlightDuration on the engine's frames. A new change of pages lands the
// flights in the air. Under reduced motion nothing flies. HeroOverlay shows the flights.
// Lives on the engine's loop; flights end with it.

#include <QtQml/qqmlregistration.h>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QRectF>

#include <memory>

class QQuickItem;

namespace trevix {

class HeroController : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QQuickItem* overlay READ overlay WRITE setOverlay NOTIFY overlayChanged)
  Q_PROPERTY(int flightCount READ flightCount NOTIFY flightsChanged)
  Q_PROPERTY(double progress READ progress NOTIFY progressChanged)

 public:
  explicit HeroController(QObject* parent = nullptr);
  ~HeroController() override;

  QQuickItem* overlay() const { return m_overlay; }
  void setOverlay(QQuickItem* overlay);
  int flightCount() const;
  double progress() const { return m_progress; }

  Q_INVOKABLE void fly(QQuickItem* leavingPage, QQuickItem* comingPage, QQuickItem* restingPlace);
  // Lands every flight where it was going.
  Q_INVOKABLE void land();
  // Where flight `index` is now, in the overlay's coordinates.
  Q_INVOKABLE QRectF flightRect(int index) const;
  // The coming Hero that flight `index` shows.
  Q_INVOKABLE QQuickItem* flightSource(int index) const;
  Q_INVOKABLE QString flightTag(int index) const;

 Q_SIGNALS:
  void overlayChanged();
  void flightsChanged();
  void progressChanged();

 private:
  struct Flights;

  void onFrame();
  bool animationsDisabled() const;

  QPointer<QQuickItem> m_overlay;
  // Kept out of this header: moc cannot read the time types.
  std::unique_ptr<Flights> m_state;
  double m_progress = 1.0;
};

}  // namespace trevix
