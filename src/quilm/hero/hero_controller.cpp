/*
 * Runs the flights between two pages. fly measures the Heroes of both in overlay coordinates, lets
 * heroFlights pair them by tag, marks the pairs as flying and listens for frames. Each frame
 * updates one progress value shared by all flights, from which flightRect derives the current
 * places on request. land is the common end: it runs when progress reaches 1, before a new fly and
 * before the overlay changes.
 */
#include "quilm/hero/hero_controller.h"

#include "base/clock.h"
#include "quilm/engine/quilm_services.h"
#include "quilm/frame/frame_pump.h"
#include "quilm/hero/hero.h"
#include "quilm/hero/hero_flight.h"

#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickItem>

#include <map>
#include <string>
#include <vector>

namespace trevix {

namespace {

// The Heroes of a page, in the order of its item tree. Whether they show is not asked: a page
// that comes back is still hidden when the change of pages starts.
void collectHeroes(QQuickItem* item, std::vector<Hero*>& heroes) {
  for (QQuickItem* child : item->childItems()) {
    if (auto* hero = qobject_cast<Hero*>(child)) heroes.push_back(hero);
    collectHeroes(child, heroes);
  }
}

QRectF boundsOf(const QQuickItem* item) {
  return QRectF(0.0, 0.0, item->width(), item->height());
}

}  // namespace

struct HeroController::Flights {
  struct Flight {
    HeroFlightPlan plan;
    // Guarded pointers, because a page and its Heroes may be destroyed while the flight is still
    // in the air.
    QPointer<Hero> origin;
    QPointer<Hero> destination;
  };
  std::vector<Flight> flights;
  Instant startedAt;
  std::unique_ptr<FrameTicket> frames;
};

HeroController::HeroController(QObject* parent)
    : QObject(parent), m_state(std::make_unique<Flights>()) {}

HeroController::~HeroController() {
  // The views stay; they must not stay hidden.
  for (Flights::Flight& flight : m_state->flights) {
    // Unlike land, this emits none of the controller's own signals while it is being destroyed.
    if (flight.origin) flight.origin->setFlying(false, false);
    if (flight.destination) flight.destination->setFlying(false, false);
  }
}

void HeroController::setOverlay(QQuickItem* overlay) {
  if (overlay == m_overlay) return;
  // Flights in the air were measured in the old overlay's coordinates, so they end before it is
  // replaced.
  land();
  m_overlay = overlay;
  Q_EMIT overlayChanged();
}

bool HeroController::animationsDisabled() const {
  QQmlEngine* engine = qmlEngine(this);
  // Without a QML engine there are no services to ask, so this counts as disabled; fly relies on
  // that when it later dereferences the engine.
  return !engine || QuilmServices::of(*engine).animationsDisabled();
}

void HeroController::fly(QQuickItem* leavingPage, QQuickItem* comingPage,
                         QQuickItem* restingPlace) {
  land();
  if (!leavingPage || !comingPage || !restingPlace || !m_overlay || leavingPage == comingPage ||
      animationsDisabled()) {
    return;
  }
  std::vector<Hero*> leavingHeroes;
  std::vector<Hero*> comingHeroes;
  collectHeroes(leavingPage, leavingHeroes);
  collectHeroes(comingPage, comingHeroes);

  std::vector<HeroPlace> leaving;
  std::map<std::string, Hero*> origins;
  for (Hero* hero : leavingHeroes) {
    const std::string tag = hero->tag().toStdString();
    leaving.push_back(HeroPlace{tag, hero->mapRectToItem(m_overlay, boundsOf(hero))});
    // A repeated tag overwrites the earlier Hero, which does no harm: heroFlights plans nothing
    // for tags that are not unique.
    origins[tag] = hero;
  }
  // The coming page may still be on its way in: measure it where it will rest.
  const QPointF rest = restingPlace->mapToItem(m_overlay, QPointF(0.0, 0.0));
  std::vector<HeroPlace> coming;
  std::map<std::string, Hero*> destinations;
  for (Hero* hero : comingHeroes) {
    const std::string tag = hero->tag().toStdString();
    // Measured inside the page, then moved by the resting place, so the page's own offset drops
    // out. A Hero at (20, 40) in its page, with the resting place at (0, 60), lands at (20, 100)
    // even if the page is still 300 to the right.
    coming.push_back(
        HeroPlace{tag, hero->mapRectToItem(comingPage, boundsOf(hero)).translated(rest)});
    destinations[tag] = hero;
  }

  for (HeroFlightPlan& plan : heroFlights(leaving, coming)) {
    // The lookups always find a Hero, as a plan's tag occurs exactly once on each page.
    Hero* origin = origins[plan.tag];
    Hero* destination = destinations[plan.tag];
    // Views are switched only after both pages have been measured and paired.
    origin->setFlying(true, true);
    destination->setFlying(true, false);
    m_state->flights.push_back(Flights::Flight{std::move(plan), origin, destination});
  }
  if (m_state->flights.empty()) return;
  FramePump& pump = QuilmServices::of(*qmlEngine(this)).framePump();
  m_state->startedAt = pump.clock().now();
  m_progress = 0.0;
  m_state->frames = pump.listen([this] { onFrame(); });
  Q_EMIT flightsChanged();
  Q_EMIT progressChanged();
}

void HeroController::onFrame() {
  const Duration elapsed = QuilmServices::of(*qmlEngine(this)).clock().now() - m_state->startedAt;
  m_progress = heroFlightProgress(elapsed, kHeroFlightDuration);
  Q_EMIT progressChanged();
  // The last frame reports progress 1 while the flights still exist; only then does land remove
  // them.
  if (m_progress >= 1.0) land();
}

void HeroController::land() {
  // Frames stop first, even with no flights. The early return below then keeps the signals quiet,
  // so callers need not check whether anything is flying.
  m_state->frames.reset();
  if (m_state->flights.empty()) return;
  for (Flights::Flight& flight : m_state->flights) {
    if (flight.origin) flight.origin->setFlying(false, false);
    if (flight.destination) flight.destination->setFlying(false, false);
  }
  m_state->flights.clear();
  m_progress = 1.0;
  Q_EMIT flightsChanged();
  Q_EMIT progressChanged();
}

int HeroController::flightCount() const {
  return static_cast<int>(m_state->flights.size());
}

QRectF HeroController::flightRect(int index) const {
  if (index < 0 || index >= flightCount()) return {};
  return heroFlightRect(m_state->flights[static_cast<std::size_t>(index)].plan, m_progress);
}

QQuickItem* HeroController::flightSource(int index) const {
  if (index < 0 || index >= flightCount()) return nullptr;
  // Becomes null if the coming Hero was destroyed during the flight.
  return m_state->flights[static_cast<std::size_t>(index)].destination;
}

QString HeroController::flightTag(int index) const {
  if (index < 0 || index >= flightCount()) return {};
  return QString::fromStdString(m_state->flights[static_cast<std::size_t>(index)].plan.tag);
}

}  // namespace trevix
