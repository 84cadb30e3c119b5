/*
 * Translates the update controller's state into strings for QML, and the name of a chosen option
 * back into an UpdateDecision. The kind and text are worked out from the controller on each read,
 * so no state is cached here and a controller notification only has to be passed on as changed().
 * Once the controller is disposed, the banner reads as hidden and choices are refused.
 */
#include "shell/views/update_banner_view.h"

#include "base/async/launch.h"
#include "shell/texts/app_string_resolver.h"
#include "shell/texts/user_texts.h"
#include "shell/updates/foundation_update_controller.h"
#include "shell/updates/update_banner.h"

#include <optional>

namespace trevix {

namespace {

QString bannerText(FoundationString value) {
  return QString::fromStdString(localized(value).resolve(AppStringResolver()));
}

// Names match exactly, case included: "defer" gives UpdateDecision::defer, while "Defer" or empty
// text gives nullopt.
std::optional<UpdateDecision> bannerDecisionOf(const QString& name) {
  if (name == QLatin1String("restartNow")) return UpdateDecision::restartNow;
  if (name == QLatin1String("waitForActiveRuns")) return UpdateDecision::waitForActiveRuns;
  if (name == QLatin1String("installOnQuit")) return UpdateDecision::installOnQuit;
  if (name == QLatin1String("defer")) return UpdateDecision::defer;
  return std::nullopt;
}

}  // namespace

UpdateBannerView::UpdateBannerView(std::shared_ptr<FoundationUpdateController> controller,
                                   QObject* parent)
    : QObject(parent), m_controller(std::move(controller)) {
  m_listener = m_controller->addListener([this] { Q_EMIT changed(); });
}

UpdateBannerView::~UpdateBannerView() {
  // The listener captures this, so it must be removed before the object goes; the shared ownership
  // in m_controller keeps the controller alive for the call.
  m_controller->removeListener(m_listener);
}

QString UpdateBannerView::kind() const {
  // Tested first, so a disposed controller is not asked for its snapshot.
  if (m_controller->isDisposed()) return QStringLiteral("hidden");
  switch (updateBannerOf(m_controller->snapshot())) {
    case UpdateBannerKind::ready:
      return QStringLiteral("ready");
    case UpdateBannerKind::installing:
      return QStringLiteral("installing");
    case UpdateBannerKind::hidden:
      break;
  }
  return QStringLiteral("hidden");
}

QString UpdateBannerView::text() const {
  // Hidden also gets the ready text, so visibility has to be taken from kind(), not from whether
  // the text is empty.
  return kind() == QLatin1String("installing") ? bannerText(FoundationString::updateRequiredInstalling)
                                                : bannerText(FoundationString::updateReady);
}

QString UpdateBannerView::updateLabel() const {
  return bannerText(FoundationString::update);
}

QString UpdateBannerView::promptTitle() const {
  return bannerText(FoundationString::updatePromptTitle);
}

QString UpdateBannerView::promptDescription() const {
  return bannerText(FoundationString::updatePromptDescription);
}

QString UpdateBannerView::restartNowLabel() const {
  return bannerText(FoundationString::updateRestartNow);
}

QString UpdateBannerView::afterActiveWorkLabel() const {
  return bannerText(FoundationString::updateAfterActiveWork);
}

QString UpdateBannerView::onQuitLabel() const {
  return bannerText(FoundationString::updateOnQuit);
}

QString UpdateBannerView::laterLabel() const {
  return bannerText(FoundationString::updateLater);
}

bool UpdateBannerView::choose(const QVariant& decision) {
  const std::optional<UpdateDecision> chosen =
      decision.isValid() ? bannerDecisionOf(decision.toString()) : std::nullopt;
  if (!chosen || m_controller->isDisposed()) return false;
  // The true below means that the decision was handed over, not that it succeeded; the outcome of
  // the launched task is not reported to the caller.
  launch(m_controller->choose(*chosen), "choose an update decision");
  return true;
}

}  // namespace trevix
