/*
 * Turns the preview provider's state for one project into what the panel's view shows: a landing
 * with status and actions, or a browser on the prepared page. Selecting a project replaces the
 * provider, the phone link and the fullscreen scope together in rebuildProvider(). From then on
 * each provider change runs followProvider(), which makes, updates or drops the browser. The
 * browser's reports go back to the provider one loop turn later, and only if they still concern
 * the same page. Views read the getters again on changed().
 */
#include "preview/views/right_panel_preview.h"

#include "base/async/launch.h"
#include "base/error.h"
#include "base/clock.h"
#include "device_frame/trevix_device_profile.h"
#include "preview/pages/preview_loading_theme.h"
#include "preview/screens/panel_preview_presentation.h"
#include "preview/screens/panel_preview_provider_impl.h"
#include "preview/screens/preview_link_provider_impl.h"
#include "preview/screens/preview_screen_metrics.h"
#include "preview/screens/project_preview_button_values.h"
#include "preview/views/fullscreen_project_preview.h"
#include "preview/views/preview_browser_model.h"
#include "preview/views/preview_dismiss_hint_sheet.h"
#include "preview/views/project_preview_scope.h"
#include "quilm/press/icon_catalog.h"
#include "quilm/text/string_resolver.h"
#include "shell/texts/user_texts.h"

#include <QtGui/QClipboard>
#include <QtGui/QColor>
#include <QtGui/QGuiApplication>

#include <algorithm>

namespace trevix {

namespace {

// The switch has no default, so a compiler can warn when a new stage lacks a name; the return
// after it serves only values outside the enumerators.
const char* stageName(PanelPreviewStage stage) {
  switch (stage) {
    case PanelPreviewStage::unavailable: return "unavailable";
    case PanelPreviewStage::waiting: return "waiting";
    case PanelPreviewStage::opening: return "opening";
    case PanelPreviewStage::ready: return "ready";
    case PanelPreviewStage::setupRequired: return "setupRequired";
    case PanelPreviewStage::failed: return "failed";
    case PanelPreviewStage::unsupported: return "unsupported";
  }
  return "unavailable";
}

const char* modeName(PreviewProgressMode mode) {
  switch (mode) {
    case PreviewProgressMode::working: return "working";
    case PreviewProgressMode::complete: return "complete";
    case PreviewProgressMode::stopped: return "stopped";
  }
  return "stopped";
}

// The names setup, retry and nesting are also keys of labels(), so a change here must be made
// there and in the view as well. The last one differs from its enumerator's name.
const char* actionName(PanelPreviewLandingAction action) {
  switch (action) {
    case PanelPreviewLandingAction::none: return "none";
    case PanelPreviewLandingAction::setup: return "setup";
    case PanelPreviewLandingAction::retry: return "retry";
    case PanelPreviewLandingAction::nestingNote: return "nesting";
  }
  return "none";
}

}  // namespace

// rebuildProvider() comes last because it ends in followProvider(). It leaves a provider in place
// even without a project, and the state getters dereference m_provider without a check.
RightPanelPreview::RightPanelPreview(Sources sources, QObject* parent)
    : QObject(parent), m_sources(std::move(sources)) {
  m_hint = new PreviewDismissHintSheet({.clock = m_sources.clock,
                                        .preferences = m_sources.preferences,
                                        .log = m_sources.log,
                                        .resolver = m_sources.resolver},
                                       this);
  m_palette.addListener([this] { Q_EMIT changed(); });
  rebuildProvider();
}

// The scope and the browser are children, but they are deleted here, before the provider is
// disposed and while the members their signals and callbacks reach still exist. Left to the
// QObject destructor, they would go after those members.
RightPanelPreview::~RightPanelPreview() {
  delete m_scope.data();
  delete m_browser.data();
  if (m_provider) m_provider->dispose();
  if (m_link) m_link->dispose();
}

QString RightPanelPreview::resolved(const StringValue& value) const {
  return m_sources.resolver ? QString::fromStdString(value.resolve(*m_sources.resolver))
                            : QString();
}

// Setting the same id again keeps the provider and the loaded page; a different one, the empty id
// included, starts over.
void RightPanelPreview::setProjectId(const QString& projectId) {
  const std::string id = projectId.toStdString();
  if (id == m_projectId) return;
  m_projectId = id;
  rebuildProvider();
}

// The provider is opened before followProvider() reads its state, so the browser is brought in
// line with the state after opening. Resuming waits for a later loop turn and checks m_shown
// again, since the panel may be hidden by then.
void RightPanelPreview::setShown(bool shown) {
  if (shown == m_shown) return;
  m_shown = shown;
  if (shown) openOnce();
  followProvider();
  if (shown) {
    afterFrame([](RightPanelPreview& self) {
      if (self.m_shown && self.m_provider) self.m_provider->resume();
    });
  }
}

// The browser takes input only while the panel is both shown and interactive; followProvider()
// combines the two flags, so this change goes through it.
void RightPanelPreview::setInteractive(bool interactive) {
  if (interactive == m_interactive) return;
  m_interactive = interactive;
  followProvider();
}

// An existing browser is switched in place and keeps its page; one made later gets m_dark in
// followProvider().
void RightPanelPreview::setDark(bool dark) {
  if (dark == m_dark) return;
  m_dark = dark;
  if (m_browser) m_browser->setDark(dark);
  Q_EMIT changed();
}

// Runs a step on a later turn of the loop, or not at all without a clock. Finished timers are
// swept at the next call and not from their own callback, where a timer would be destroyed while
// it runs. The guard covers a panel deleted before the step.
void RightPanelPreview::afterFrame(std::function<void(RightPanelPreview&)> step) {
  if (!m_sources.clock) return;
  std::erase_if(m_frameSteps, [](const std::unique_ptr<Timer>& timer) { return !timer->isActive(); });
  const QPointer<RightPanelPreview> self(this);
  m_frameSteps.push_back(m_sources.clock->singleShot(Duration::zero(), [self, step] {
    if (self) step(*self);
  }));
}

void RightPanelPreview::dropBrowser() {
  // Its state may still be on the stack: it stops at once and goes on the next turn of the loop.
  if (m_browser) {
    m_browser->state()->dispose();
    m_browser->deleteLater();
    m_browser = nullptr;
  }
  // With no browser the generation is -1. The cleared loading value makes landingShown() true
  // again until the next page reports.
  m_browserGeneration = -1;
  m_pageLoading.reset();
}

// The old browser, scope, provider and link go first, then the new ones are made. Each new
// callback holds its own copy of the project id, so a call still running for the previous project
// can never act on the new one.
void RightPanelPreview::rebuildProvider() {
  dropBrowser();
  // A new project gets a new scope: the previous project's fullscreen preview goes.
  if (m_scope) {
    m_scope->close();
    m_scope->deleteLater();
    m_scope = nullptr;
  }
  m_pageLoading.reset();
  if (m_provider) m_provider->dispose();
  if (m_link) m_link->dispose();
  m_link.reset();
  const bool hasProject = !m_projectId.empty();
  PanelPreviewProviderImpl::Callbacks callbacks{.log = m_sources.log};
  const std::string projectId = m_projectId;
  if (hasProject && m_sources.prepareLink) {
    callbacks.prepareLink = [prepare = m_sources.prepareLink, projectId] {
      return prepare(projectId);
    };
  }
  // Without a project the callbacks for links and phases stay unset, and the provider is told so
  // through hasProject.
  if (hasProject && m_sources.phases) callbacks.phases = m_sources.phases(projectId);
  if (m_sources.reportFailure) {
    callbacks.reportFailure = [report = m_sources.reportFailure,
                               projectId](PreviewLaunchFailure failure) {
      return report(projectId, std::move(failure));
    };
  }
  if (m_sources.sendMainChatMessage) {
    callbacks.sendMainChatMessage = [send = m_sources.sendMainChatMessage,
                                     projectId](std::string text) {
      return send(projectId, std::move(text));
    };
  }
  m_provider = PanelPreviewProviderImpl::make(std::move(callbacks), hasProject);
  // The listener holds a plain pointer to the panel; the destructor and the next rebuild both
  // dispose the provider before letting go of it.
  m_provider->addListener([this] { followProvider(); });
  // The phone link is separate from the panel's own preview link: it is made on request by
  // copyLink(). Without a stop source it gets an empty stop function.
  if (hasProject && m_sources.createLink) {
    m_link = PreviewLinkProviderImpl::make(
        [create = m_sources.createLink, projectId] { return create(projectId); }, std::nullopt,
        m_sources.stopLink ? PreviewLinkProviderImpl::StopFunction(
                                 [stop = m_sources.stopLink, projectId] { return stop(projectId); })
                           : PreviewLinkProviderImpl::StopFunction());
    m_link->addListener([this] { Q_EMIT changed(); });
  }
  // A project without an accent, or no project, clears the previous project's accent.
  m_palette.setAccent(hasProject && m_sources.projectAccent ? m_sources.projectAccent(projectId)
                                                            : std::nullopt);
  if (hasProject && m_sources.prepareLink) {
    const QPointer<RightPanelPreview> self(this);
    // The factory runs only when the scope builds its entry, which may be much later or never. It
    // therefore guards the panel, reads the sources at that time and asks for the project's phases
    // afresh, while the project id is the one the scope was made for.
    m_scope = new ProjectPreviewScope(
        m_sources.clock,
        [self, projectId](ProjectPreviewScope::PrepareLink prepare, std::function<void()> onClose,
                          QObject* parent) -> FullscreenProjectPreview* {
          if (!self) return nullptr;
          const Sources& sources = self->m_sources;
          return new FullscreenProjectPreview(
              {.clock = sources.clock,
               .resolver = sources.resolver,
               .applicationStates = sources.applicationStates,
               .nativeBrowserAvailable = sources.nativeBrowserAvailable,
               .channels = sources.channels,
               .createLink = std::move(prepare),
               .progress = sources.phases ? sources.phases(projectId) : std::nullopt,
               .preferences = sources.preferences,
               .log = sources.log,
               .onClose = std::move(onClose)},
              parent);
        },
        this);
    connect(m_scope, &ProjectPreviewScope::changed, this, &RightPanelPreview::changed);
  }
  // Cleared so that the new provider can be opened once of its own. Opening comes before
  // followProvider(), which then reads the resulting state and emits changed() for the whole
  // switch.
  m_opened = false;
  if (m_shown) openOnce();
  prepareAhead();
  followProvider();
}

void RightPanelPreview::openOnce() {
  // The panel's container is first built when the Preview tab is: selecting a project while
  // another tab shows prepares nothing (each preparation takes the host's source for a while).
  if (m_opened || !m_provider) return;
  m_opened = true;
  m_provider->open();
}

// Gives an empty function when there is nothing to prepare, which the scope takes as no
// ahead-of-time build. The captures are copies, so the callback stays bound to its project after
// another is selected.
std::function<QCoro::Task<std::string>()> RightPanelPreview::prepareCallback() const {
  if (m_projectId.empty() || !m_sources.prepareLink) return {};
  return [prepare = m_sources.prepareLink, projectId = m_projectId] { return prepare(projectId); };
}

void RightPanelPreview::prepareAhead() {
  // Only a compact window opens the fullscreen preview, and only a project that updates its
  // previews by itself has one worth preparing before it is asked for.
  if (!m_scope) return;
  const bool ahead = m_compact && m_sources.autoUpdatesPreviews &&
                     m_sources.autoUpdatesPreviews(m_projectId);
  // An empty link makes a build that is already scheduled do nothing when its timer fires, but an
  // entry already built stays. For example, leaving the compact layout before the timer fires
  // cancels the build; leaving it afterwards keeps the hidden preview.
  m_scope->setAheadOfTime(ahead ? prepareCallback() : ProjectPreviewScope::PrepareLink());
}

// For new data of the same project: the accent and the automatic update setting are read again,
// while the provider, the browser and the scope are kept.
void RightPanelPreview::projectChanged() {
  if (m_projectId.empty()) return;
  if (m_sources.projectAccent) m_palette.setAccent(m_sources.projectAccent(m_projectId));
  prepareAhead();
}

// Compactness decides whether the fullscreen preview is built ahead, so that is worked out again
// before the view hears of the change.
void RightPanelPreview::setCompact(bool compact) {
  if (compact == m_compact) return;
  m_compact = compact;
  prepareAhead();
  Q_EMIT changed();
}

// Without an accent this is a fully transparent colour, not an invalid one.
QColor RightPanelPreview::accent() const {
  return m_palette.maybeAccentOf().value_or(QColor(Qt::transparent));
}

QObject* RightPanelPreview::hint() const {
  return m_hint.data();
}

QUrl RightPanelPreview::hintView() {
  return QUrl(QStringLiteral("qrc:/qt/qml/TrevixPreview/PreviewDismissHintSheet.qml"));
}

// Nothing of the panel is used after either wait, so the panel may go while the sheet is up.
QCoro::Task<void> RightPanelPreview::showDismissHint() {
  // Over the fullscreen preview while it is shown, with its way out; else over the workspace.
  const QPointer<FullscreenProjectPreview> shown =
      m_scope && m_scope->isVisible() ? m_scope->entry() : nullptr;
  if (shown) {
    // hint() gives a plain QObject, so the cast is needed; the callbacks below check the preview
    // again at each call, as it may be closed or deleted while the hint is pending.
    const QPointer<PreviewDismissHintSheet> sheet(qobject_cast<PreviewDismissHintSheet*>(shown->hint()));
    co_await PreviewDismissHintSheet::showIfNeeded(
        sheet, [shown] { return shown && shown->shown() && !shown->confirmingExit(); },
        [shown] { if (shown) shown->requestClose(); });
    co_return;
  }
  co_await PreviewDismissHintSheet::showIfNeeded(m_hint, {}, {});
}

QUrl RightPanelPreview::buttonView() {
  return QUrl(QStringLiteral("qrc:/qt/qml/TrevixPreview/ProjectPreviewButton.qml"));
}

QVariantMap RightPanelPreview::buttonValues() {
  using V = ProjectPreviewButtonValues;
  // The catalogue's first rounded phone of the Material set.
  static const int phoneGlyph = [] {
    for (const IconCatalogEntry& entry : iconCatalog()) {
      if (entry.set == "material" && entry.name == "phone_iphone_rounded") {
        return static_cast<int>(entry.glyph);
      }
    }
    return 0;
  }();
  return {{QStringLiteral("height"), V::kHeight},
          {QStringLiteral("horizontalPadding"), V::kHorizontalPadding},
          {QStringLiteral("radius"), V::kRadius},
          {QStringLiteral("iconSize"), V::kIconSize},
          {QStringLiteral("chevronGap"), V::kChevronGap},
          {QStringLiteral("circleSize"), V::kCircleSize},
          {QStringLiteral("titleGap"), V::kTitleGap},
          {QStringLiteral("titleWeight"), V::kTitleWeight},
          {QStringLiteral("indicatorBox"), V::kIndicatorBox},
          {QStringLiteral("indicatorBorder"), V::kIndicatorBorder},
          {QStringLiteral("mutedAlpha"), V::kMutedAlpha},
          {QStringLiteral("circleAlpha"), V::kCircleAlpha},
          {QStringLiteral("fade"), V::kFadeMilliseconds},
          {QStringLiteral("phoneGlyph"), phoneGlyph},
          {QStringLiteral("chevronGlyph"),
           static_cast<int>(iconGlyph("chevron_left_rounded"))}};
}

QString RightPanelPreview::buttonTitle() const {
  return resolved(localized(PreviewDestinationString::title));
}

// Drops the entry but keeps the scope, so a later openFullscreen() builds a new preview in it.
void RightPanelPreview::forgetFullscreen() {
  if (m_scope) m_scope->forget();
}

QObject* RightPanelPreview::fullscreen() const {
  return m_scope ? m_scope->entry() : nullptr;
}

QUrl RightPanelPreview::fullscreenView() {
  return QUrl(QStringLiteral("qrc:/qt/qml/TrevixPreview/FullscreenProjectPreview.qml"));
}

// The callback passed here matters only when no entry exists; one built ahead or shown before is
// simply shown again.
void RightPanelPreview::openFullscreen() {
  if (m_scope) m_scope->show(prepareCallback());
}

// Runs on each provider change and whenever the panel's visibility or interactivity changes, so it
// must cope with being called when nothing differs. Only a ready stage with an address gives a
// browser; any other state drops it and brings the landing back.
void RightPanelPreview::followProvider() {
  const PanelPreviewState state = m_provider->state();
  const std::optional<std::string> address =
      state.stage == PanelPreviewStage::ready ? state.url : std::nullopt;
  if (!address) {
    dropBrowser();
    Q_EMIT changed();
    return;
  }
  // Weak, because the browser keeps these callbacks: a strong reference would let it hold a
  // provider that the panel has already replaced.
  const std::weak_ptr<PanelPreviewProviderImpl> provider = m_provider;
  const QPointer<RightPanelPreview> self(this);
  BrowserProperties properties{
      .url = *address,
      .cornerRadius = 0,
      .interactive = m_shown && m_interactive,
      .visible = m_shown,
      .loadingPhase = state.preparing ? state.phase : std::nullopt,
      .safeAreaInsets = PreviewEdgeInsets{},
      .viewInsets = PreviewEdgeInsets{}};
  BrowserCallbacks callbacks{
      .onRecover = [provider]() -> QCoro::Task<std::string> {
        // The strong reference ends with the if, before the wait, so a long recovery does not keep
        // the provider alive through this callback. With the provider gone the caller gets an
        // error instead of an address.
        std::optional<QCoro::Task<std::string>> recovering;
        if (const auto made = provider.lock()) recovering.emplace(made->recover());
        if (!recovering) throw Error("state_error", "Preview could not be prepared.");
        co_return co_await std::move(*recovering);
      },
      .onPageReady = [self] { if (self) self->pageReadyReported(); },
      .onLoadingChanged = [self](bool loading) { if (self) self->pageLoadingReported(loading); }};
  // The generation decides between updating and replacing. With a browser of generation 3, a state
  // of generation 3 updates it even if the address changed, while a state of generation 4 makes a
  // new browser even for the same address, which is how a reload gets a fresh page.
  if (m_browser && m_browserGeneration == state.reloadGeneration) {
    // Another address in the same browser is a page that has not reported yet, so the landing
    // covers it until it does.
    if (m_browser->url().toStdString() != *address) m_pageLoading.reset();
    m_browser->update(std::move(properties), std::move(callbacks));
  } else {
    dropBrowser();
    m_browserGeneration = state.reloadGeneration;
    m_browser = new PreviewBrowserModel({.clock = m_sources.clock,
                                         .nativeAvailable = m_sources.nativeBrowserAvailable,
                                         .applicationStates = m_sources.applicationStates,
                                         .resolver = m_sources.resolver,
                                         .channels = m_sources.channels},
                                        std::move(properties), std::move(callbacks), this);
    // A new model knows neither setting, and the setters reach only a browser that exists at the
    // time, so both are handed over here.
    m_browser->setDark(m_dark);
    m_browser->setPageScale(m_pageScale);
  }
  Q_EMIT changed();
}

// The report may come from inside the browser's own work, and acting on it can lead to
// followProvider() and a dropped browser, so it waits a turn. The address and generation are noted
// now and compared then: a report noted at generation 3 is ignored once generation 4 is in place.
void RightPanelPreview::pageLoadingReported(bool loading) {
  const std::string url = m_browser ? m_browser->url().toStdString() : std::string();
  const std::int64_t generation = m_browserGeneration;
  afterFrame([url, generation, loading](RightPanelPreview& self) {
    if (!self.m_browser || self.m_browser->url().toStdString() != url ||
        self.m_browserGeneration != generation) {
      return;
    }
    // A report of either kind clears readiness; only pageReadyReported() sets it.
    self.m_provider->setPageReady(false);
    // The value starts empty, so the first report always counts: empty to true, then true to
    // false, each emit changed(), while a repeated false emits nothing.
    if (self.m_pageLoading != loading) {
      self.m_pageLoading = loading;
      Q_EMIT self.changed();
    }
  });
}

// Deferred in the same way and matched to the same page, so steps of the two kinds are queued in
// the order of their reports and a late one cannot mark a newer page ready.
void RightPanelPreview::pageReadyReported() {
  const std::string url = m_browser ? m_browser->url().toStdString() : std::string();
  const std::int64_t generation = m_browserGeneration;
  afterFrame([url, generation](RightPanelPreview& self) {
    if (!self.m_browser || self.m_browser->url().toStdString() != url ||
        self.m_browserGeneration != generation) {
      return;
    }
    self.m_provider->setPageReady(true);
  });
}

// The key changes with the project and with whether links can be prepared. Project p1 with a link
// source gives trevix-code-panel-preview:p1:true; no project gives
// trevix-code-panel-preview::false.
QString RightPanelPreview::containerKey() const {
  return QStringLiteral("trevix-code-panel-preview:") + QString::fromStdString(m_projectId) +
         QStringLiteral(":") +
         (!m_projectId.empty() && m_sources.prepareLink ? QStringLiteral("true")
                                                        : QStringLiteral("false"));
}

QString RightPanelPreview::stage() const {
  return QString::fromLatin1(stageName(m_provider->state().stage));
}

QString RightPanelPreview::title() const {
  return resolved(localized(PreviewLaunchString::title));
}

QString RightPanelPreview::status() const {
  return resolved(PanelPreviewPresentation::status(m_provider->state()));
}

QString RightPanelPreview::mode() const {
  return QString::fromLatin1(modeName(PanelPreviewPresentation::mode(m_provider->state())));
}

QString RightPanelPreview::action() const {
  return QString::fromLatin1(actionName(PanelPreviewPresentation::action(m_provider->state())));
}

// The loading value has three states, and an empty one also differs from false. The landing thus
// stays while nothing was reported or the page loads, and goes only after a report that loading
// ended.
bool RightPanelPreview::landingShown() const {
  return !m_browser || m_pageLoading != false;
}

QObject* RightPanelPreview::browser() const {
  return m_browser.data();
}

// Together with setupEnabled(): while the message is being sent the action is shown but disabled,
// once sent it is hidden, and in the other send states it is shown and enabled.
bool RightPanelPreview::setupShown() const {
  return m_provider->state().sendState != PanelPreviewSendState::sent;
}

bool RightPanelPreview::setupEnabled() const {
  return m_provider->state().sendState != PanelPreviewSendState::sending;
}

QString RightPanelPreview::setupNote() const {
  const auto note = PanelPreviewPresentation::setupNote(m_provider->state().sendState);
  return note ? resolved(localized(*note)) : QString();
}

bool RightPanelPreview::canReload() const {
  return PanelPreviewPresentation::canReload(m_provider->state());
}

// Needs all three: a link provider, a state whose link can be shared, and no link call in
// progress. copyLink() checks this again itself, so a call from a stale view does nothing.
bool RightPanelPreview::copyEnabled() const {
  return m_link && PanelPreviewPresentation::canShareLink(m_provider->state()) && !m_link->busy();
}

// Busy comes first, so a link being renewed or stopped reads as connecting and not as ready to
// copy again.
QString RightPanelPreview::copyLabel() const {
  if (!m_link) return {};
  if (m_link->busy()) return resolved(localized(PanelPreviewString::connectingPhoneLink));
  return resolved(localized(m_link->link() ? PanelPreviewString::copyPhoneLinkAgain
                                           : PanelPreviewString::copyPhoneLink));
}

// A failure outranks an existing link: if stopping or renewing fails while a link is there, the
// failure text is shown.
QString RightPanelPreview::copyDescription() const {
  if (!m_link) return {};
  if (m_link->failed()) return resolved(localized(PreviewLinkString::failed));
  return resolved(localized(m_link->link() ? PreviewLinkString::ready
                                           : PreviewLinkString::description));
}

bool RightPanelPreview::stopShown() const {
  return m_link && m_link->link().has_value();
}

// Does not ask whether a link exists; stopShown() covers that for the view.
bool RightPanelPreview::stopEnabled() const {
  return m_link && !m_link->busy();
}

QVariantMap RightPanelPreview::labels() const {
  return {{QStringLiteral("device"), resolved(localized(PanelPreviewString::device))},
          {QStringLiteral("reload"), resolved(localized(PanelPreviewString::reload))},
          {QStringLiteral("retry"), resolved(localized(PreviewString::retry))},
          {QStringLiteral("setup"), resolved(localized(PanelPreviewString::setupAction))},
          {QStringLiteral("stop"), resolved(localized(PanelPreviewString::stopPhoneLink))},
          {QStringLiteral("stopDescription"), resolved(localized(PreviewLinkString::stop))},
          {QStringLiteral("nesting"), resolved(localized(PreviewString::nestingDescription))}};
}

QVariantMap RightPanelPreview::metrics() {
  using M = PreviewScreenMetrics;
  // The bezel colour is stored as a packed ARGB number and converted with its alpha kept; the keys
  // are what the view looks up, so renaming one breaks it there.
  return {{QStringLiteral("loadingPadding"), M::kLoadingPadding},
          {QStringLiteral("loadingMaximumWidth"), M::kLoadingMaximumWidth},
          {QStringLiteral("loaderSize"), M::kLoaderSize},
          {QStringLiteral("titleGap"), M::kTitleGap},
          {QStringLiteral("titleSize"), M::kTitleSize},
          {QStringLiteral("titleLetterSpacing"), M::kTitleLetterSpacing},
          {QStringLiteral("statusGap"), M::kStatusGap},
          {QStringLiteral("statusHeight"), M::kStatusHeight},
          {QStringLiteral("statusSize"), M::kStatusSize},
          {QStringLiteral("actionGap"), M::kActionGap},
          {QStringLiteral("fade"), M::kFadeMilliseconds},
          {QStringLiteral("overlaySwitch"), M::kOverlaySwitchMilliseconds},
          {QStringLiteral("failureGap"), M::kFailureGap},
          {QStringLiteral("phoneLeft"), M::kPhoneLeft},
          {QStringLiteral("phoneTop"), M::kPhoneTop},
          {QStringLiteral("phoneRight"), M::kPhoneRight},
          {QStringLiteral("phoneBottom"), M::kPhoneBottom},
          {QStringLiteral("controlsSide"), M::kControlsSide},
          {QStringLiteral("controlsBottom"), M::kControlsBottom},
          {QStringLiteral("controlsHeight"), M::kControlsHeight},
          {QStringLiteral("controlGap"), M::kControlGap},
          {QStringLiteral("actionPadding"), M::kActionPadding},
          {QStringLiteral("actionIcon"), M::kActionIcon},
          {QStringLiteral("actionIconGap"), M::kActionIconGap},
          {QStringLiteral("actionLabelSize"), M::kActionLabelSize},
          {QStringLiteral("disabledOpacity"), M::kDisabledOpacity},
          {QStringLiteral("noteSize"), M::kNoteSize},
          {QStringLiteral("noteGap"), M::kNoteGap},
          {QStringLiteral("bezelColor"), QColor::fromRgba(M::kBezelColor)},
          {QStringLiteral("minimumPageZoom"), M::kMinimumPageZoom},
          {QStringLiteral("maximumPageZoom"), M::kMaximumPageZoom}};
}

void RightPanelPreview::reload() {
  m_provider->reload();
}

void RightPanelPreview::requestSetup() {
  m_provider->requestSetup(resolved(localized(PanelPreviewString::setupMessage)).toStdString());
}

// The theme and accent are read before the link is asked for, so the copied address carries the
// look at the time of the click even if it changes during the wait.
void RightPanelPreview::copyLink() {
  if (!copyEnabled()) return;
  const AppThemeDataPtr theme = m_dark ? AppThemeData::dark() : AppThemeData::light();
  const std::optional<QColor> accent = m_palette.readAccent();
  const Future<std::optional<std::string>> created = m_link->create();
  const QPointer<RightPanelPreview> self(this);
  created.whenDone([self, created, theme, accent] {
    // A failed creation or one that gave no link leaves the clipboard as it was.
    if (!self || created.hasError() || !created.result()) return;
    const std::string themed = PreviewLoadingTheme::url(*created.result(), *theme, accent);
    // A copy function from the sources replaces the system clipboard altogether; the clipboard is
    // used only without one.
    if (self->m_sources.copyText) {
      self->m_sources.copyText(themed);
    } else if (QClipboard* clipboard = QGuiApplication::clipboard()) {
      clipboard->setText(QString::fromStdString(themed));
    }
  });
}

void RightPanelPreview::stopLink() {
  if (!m_link || !stopEnabled()) return;
  // Stopping the link also forgets the fullscreen preview, which showed it.
  forgetFullscreen();
  m_link->stop();
}

// The smaller ratio lets the whole device body fit without distortion. A body of 400 by 800 in a
// space of 200 by 600 gives 0.5 and 0.75, so the scale is 0.5. An empty space or body gives 0,
// which also avoids dividing by zero.
double RightPanelPreview::phoneScale(double width, double height) const {
  const QSizeF body = TrevixDeviceProfile::iphone17().bodyLogicalSize();
  if (body.width() <= 0 || body.height() <= 0 || width <= 0 || height <= 0) return 0;
  return std::min(width / body.width(), height / body.height());
}

// Remembered even without a browser, so the next one made starts at this scale.
void RightPanelPreview::setPageScale(double scale) {
  m_pageScale = scale;
  if (m_browser) m_browser->setPageScale(scale);
}

}  // namespace trevix
