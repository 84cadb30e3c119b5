/*
 * Adapts one settings provider to QML: project getters read the provider afresh at each call and
 * convert its values to Qt types, so this view keeps no copy of the draft. Actions go the other
 * way, turned into standard types and handed to the provider. What comes back arrives through the
 * one listener, whose `changed` signal makes QML read its bindings again. The listener is added in
 * the constructor and must be removed before the provider is disposed.
 */
#include "project_settings_sheet_view.h"

#include "base/async/launch.h"
#include "project_mark_look.h"
#include "projects/settings/project_settings_texts.h"
#include "quilm/text/string_resolver.h"
#include "shell/texts/user_texts.h"

#include <utility>

namespace trevix {

namespace {

QString settingsText(const std::string& value) {
  return QString::fromStdString(value);
}

}  // namespace

ProjectSettingsSheetView::ProjectSettingsSheetView(std::shared_ptr<ProjectSettingsProvider> provider,
                                                   Relink relink, ProjectIconFile icons,
                                                   std::shared_ptr<const StringResolver> resolver,
                                                   QObject* parent)
    : QObject(parent),
      m_provider(std::move(provider)),
      m_relink(std::move(relink)),
      m_icons(std::move(icons)),
      m_resolver(std::move(resolver)) {
  // The listener holds a plain `this`, and the provider is shared and can outlive the view, so the
  // destructor has to remove it by this id.
  m_listener = m_provider->addListener([this] { Q_EMIT changed(); });
}

ProjectSettingsSheetView::~ProjectSettingsSheetView() {
  // The order matters: with the listener gone first, nothing that dispose() sets off can emit
  // `changed` from a view that is being destroyed.
  m_provider->removeListener(m_listener);
  m_provider->dispose();
}

QString ProjectSettingsSheetView::resolved(const StringValue& value) const {
  return QString::fromStdString(value.resolve(*m_resolver));
}

QString ProjectSettingsSheetView::projectId() const {
  return settingsText(m_provider->project().id);
}

QString ProjectSettingsSheetView::name() const {
  return settingsText(m_provider->project().name);
}

QString ProjectSettingsSheetView::prefix() const {
  return settingsText(m_provider->project().ticketPrefix);
}

QString ProjectSettingsSheetView::description() const {
  return settingsText(m_provider->project().description);
}

QStringList ProjectSettingsSheetView::editedFields() const {
  QStringList keys;
  for (const std::string& key : m_provider->editedFields()) keys.append(settingsText(key));
  return keys;
}

QString ProjectSettingsSheetView::iconKey() const {
  return settingsText(m_provider->project().iconKey);
}

QString ProjectSettingsSheetView::colorKey() const {
  return settingsText(m_provider->project().colorKey);
}

// Colour, glyph and image each work out the whole look from the current draft and keep one part of
// it, so an edit to the draft needs no cached mark to be cleared.
QColor ProjectSettingsSheetView::markColor() const {
  return ProjectMarkLook::of(m_provider->project(), m_icons).color;
}

int ProjectSettingsSheetView::markGlyph() const {
  return ProjectMarkLook::of(m_provider->project(), m_icons).glyph;
}

QString ProjectSettingsSheetView::markImage() const {
  return ProjectMarkLook::of(m_provider->project(), m_icons).image;
}

bool ProjectSettingsSheetView::notificationsEnabled() const {
  // A project that has no stored choice counts as switched on: unset gives true, and only an
  // explicit false gives false.
  return m_provider->project().notificationsEnabled.value_or(true);
}

// An empty text means there is no error, so QML can decide from the text alone whether to show the
// line.
QString ProjectSettingsSheetView::saveErrorText() const {
  const std::exception_ptr error = m_provider->saveError();
  return error ? resolved(ProjectSettingsTexts::saveFailed(error)) : QString();
}

bool ProjectSettingsSheetView::canConfigureFolder() const {
  return m_provider->canConfigureFolder();
}

QString ProjectSettingsSheetView::folderSubtitle() const {
  return resolved(ProjectSettingsTexts::folderSubtitle(
      m_provider->relinkingFolder(), m_provider->loadingFolder(), m_provider->folderStatus()));
}

QString ProjectSettingsSheetView::folderErrorText() const {
  const std::exception_ptr error = m_provider->folderError();
  return error ? resolved(ProjectSettingsTexts::folderUpdateFailed(error)) : QString();
}

bool ProjectSettingsSheetView::deleting() const {
  return m_provider->deleting();
}

bool ProjectSettingsSheetView::relinking() const {
  return m_provider->relinkingFolder();
}

QString ProjectSettingsSheetView::deleteTitle() const {
  return resolved(ProjectSettingsTexts::deleteProjectTitle(m_provider->project().name));
}

// The number is read as alpha, red, green, blue: 0xFF is opaque, then 0xFF, 0x3B and 0x30 give red
// 255, green 59 and blue 48.
QColor ProjectSettingsSheetView::lightErrorColor() {
  return QColor::fromRgba(0xFFFF3B30);
}

QColor ProjectSettingsSheetView::darkErrorColor() {
  return QColor::fromRgba(0xFFFF453A);
}

QColor ProjectSettingsSheetView::destructiveColor() {
  return QColor::fromRgba(0xFFE05B57);
}

// The keys are the names QML looks up, so a renamed key reads as undefined there. The property is
// CONSTANT, so `changed` does not make bindings resolve these texts again.
QVariantMap ProjectSettingsSheetView::texts() const {
  return {
      {QStringLiteral("title"), resolved(localized(ModalString::projectSettings))},
      {QStringLiteral("close"), resolved(localized(AppString::close))},
      {QStringLiteral("name"), resolved(localized(ModalString::projectSettingsProjectName))},
      {QStringLiteral("prefix"), resolved(localized(ModalString::projectSettingsTicketIds))},
      {QStringLiteral("description"), resolved(localized(ModalString::projectSettingsDescription))},
      {QStringLiteral("notifications"), resolved(localized(SettingsString::projectNotifications))},
      {QStringLiteral("notificationsDescription"),
       resolved(localized(SettingsString::projectNotificationsDescription))},
      {QStringLiteral("folder"), resolved(localized(FoundationString::repositoryFolder))},
      {QStringLiteral("deleteProject"), resolved(localized(ModalString::deleteProject))},
      {QStringLiteral("deleteBody"), resolved(localized(ModalString::deleteProjectBody))},
      {QStringLiteral("cancel"), resolved(localized(AppString::cancel))}};
}

// Only a real bool stays a bool; whatever else QML passes is stored as text. The number 12 becomes
// "12", and an undefined value becomes an empty string.
void ProjectSettingsSheetView::edit(const QString& key, const QVariant& value) {
  Value edited;
  if (value.typeId() == QMetaType::Bool) {
    edited = value.toBool();
  } else {
    edited = value.toString().toStdString();
  }
  m_provider->edit(key.toStdString(), std::move(edited));
}

void ProjectSettingsSheetView::focusChanged(const QString& key, bool focused) {
  m_provider->focusChanged(key.toStdString(), focused);
}

void ProjectSettingsSheetView::save() {
  m_provider->save();
}

void ProjectSettingsSheetView::chooseIcon(const QString& iconKey) {
  m_provider->chooseIcon(iconKey.toStdString(), std::nullopt);
}

void ProjectSettingsSheetView::relink() {
  if (!m_relink) return;
  // The callback and the project are copied because the work runs on as a coroutine and may
  // outlast this view; capturing `this` would tie it to the sheet. The folder flow therefore sees
  // the project as it was when relink() was called.
  const Relink relink = m_relink;
  const RivuProject project = m_provider->project();
  launch(m_provider->relink([relink, project] { return relink(project); }),
         "relink the project's code folder");
}

void ProjectSettingsSheetView::setDeleting(bool deleting) {
  m_provider->setDeleting(deleting);
}

void ProjectSettingsSheetView::deleteProject() {
  m_provider->deleteProject();
}

}  // namespace trevix
