/*
 * Presents the provider's new-project form to QML. Each getter takes a fresh view() from the
 * provider, so the fields, project mark, folder line, error and button states derive from one
 * source, and a provider notification becomes changed(). Edits are handed to the provider; those
 * of the name, prefix and colour are dropped when they match its value. Icon and folder choices
 * are launched as coroutines, while create() answers at once.
 */
#include "new_project_sheet_view.h"

#include "base/async/launch.h"
#include "base/text.h"
#include "project_mark_look.h"
#include "projects/creation/new_project_provider_impl.h"
#include "projects/creation/project_creation_error_text.h"
#include "quilm/text/string_resolver.h"
#include "shell/texts/user_texts.h"

#include <utility>

namespace trevix {

NewProjectSheetView::NewProjectSheetView(std::shared_ptr<NewProjectProviderImpl> provider,
                                         std::shared_ptr<const StringResolver> resolver,
                                         ProjectIconFile icons, QObject* parent)
    : QObject(parent),
      m_provider(std::move(provider)),
      m_resolver(std::move(resolver)),
      m_icons(std::move(icons)) {
  m_listener = m_provider->addListener([this] { Q_EMIT changed(); });
}

NewProjectSheetView::~NewProjectSheetView() {
  // The listener holds a bare this, so it goes before dispose(), whose notifications could
  // otherwise reach a view being destroyed.
  m_provider->removeListener(m_listener);
  m_provider->dispose();
}

QString NewProjectSheetView::resolved(const StringValue& value) const {
  return QString::fromStdString(value.resolve(*m_resolver));
}

QString NewProjectSheetView::name() const {
  return QString::fromStdString(m_provider->view().name);
}

QString NewProjectSheetView::prefix() const {
  return QString::fromStdString(m_provider->view().prefix);
}

// The property is CONSTANT, so a binding takes the starting value only; later text travels one
// way, through editDescription().
QString NewProjectSheetView::description() const {
  return QString::fromStdString(m_provider->view().description);
}

QString NewProjectSheetView::colorKey() const {
  return QString::fromStdString(m_provider->view().colorKey);
}

QString NewProjectSheetView::iconKey() const {
  return QString::fromStdString(m_provider->view().iconKey);
}

// The colour, glyph and image getters each compute the whole look from the same icon key, colour
// key and icon file and return one part, so the inputs must stay alike in all three for the mark
// to match.
QColor NewProjectSheetView::markColor() const {
  const NewProjectView view = m_provider->view();
  return ProjectMarkLook::of(view.iconKey, view.colorKey, m_icons).color;
}

int NewProjectSheetView::markGlyph() const {
  const NewProjectView view = m_provider->view();
  return ProjectMarkLook::of(view.iconKey, view.colorKey, m_icons).glyph;
}

QString NewProjectSheetView::markImage() const {
  const NewProjectView view = m_provider->view();
  return ProjectMarkLook::of(view.iconKey, view.colorKey, m_icons).image;
}

QString NewProjectSheetView::folderTitle() const {
  return resolved(localized(FoundationString::repositoryFolder));
}

QString NewProjectSheetView::folderDescription() const {
  const NewProjectView view = m_provider->view();
  // A choice in progress hides an earlier folder as well: with "app" chosen and the chooser open
  // again, the prompt shows until choosingFolder turns false. The second test also guards the
  // dereference below.
  if (view.choosingFolder || !view.folder) {
    return resolved(localized(RepositoryWorkspaceString::chooseRepositoryFolder));
  }
  return QString::fromStdString(view.folder->label);
}

QString NewProjectSheetView::errorText() const {
  const NewProjectView view = m_provider->view();
  const std::optional<StringValue> text =
      ProjectCreationErrorText::resolve(view.error, view.failure);
  // No text for the current error and failure gives an empty string, so the error line is blank.
  return text ? resolved(*text) : QString();
}

bool NewProjectSheetView::creating() const {
  return m_provider->view().creating;
}

bool NewProjectSheetView::choosingFolder() const {
  return m_provider->view().choosingFolder;
}

bool NewProjectSheetView::persistingIcon() const {
  return m_provider->view().persistingIcon;
}

// An icon still being persisted does not hold back the folder choice, though it does hold back
// canCreate(): with only persistingIcon set, this is true and canCreate() is false.
bool NewProjectSheetView::canChooseFolder() const {
  const NewProjectView view = m_provider->view();
  return !view.creating && !view.choosingFolder;
}

// Only running work counts here; the entered texts play no part in the answer.
bool NewProjectSheetView::canCreate() const {
  const NewProjectView view = m_provider->view();
  return !view.creating && !view.choosingFolder && !view.persistingIcon;
}

// The "name", "prefix" and "description" entries are captions; the entered values are the
// properties of the same names.
QVariantMap NewProjectSheetView::texts() const {
  return {
      {QStringLiteral("title"), resolved(localized(ModalString::newProject))},
      {QStringLiteral("cancel"), resolved(localized(AppString::cancel))},
      {QStringLiteral("name"), resolved(localized(ModalString::projectSettingsProjectName))},
      {QStringLiteral("prefix"), resolved(localized(ModalString::projectSettingsTicketIds))},
      {QStringLiteral("prefixHint"), resolved(localized(ModalString::projectPrefixExample))},
      {QStringLiteral("description"), resolved(localized(ModalString::projectSettingsDescription))},
      {QStringLiteral("descriptionHint"), resolved(localized(ModalString::projectDescriptionHint))},
      {QStringLiteral("create"), resolved(localized(ModalString::create))}};
}

void NewProjectSheetView::editName(const QString& name) {
  // When the provider changes the name itself, the field is refilled and may report that text
  // back; stopping at an equal value keeps this echo from counting as a new edit.
  if (name.toStdString() == m_provider->view().name) return;
  m_provider->editName(name.toStdString());
}

void NewProjectSheetView::editPrefix(const QString& prefix) {
  // A derived prefix comes back the same way: if the provider holds "APP" and the field reports
  // "APP", nothing is sent.
  if (prefix.toStdString() == m_provider->view().prefix) return;
  m_provider->editPrefix(prefix.toStdString());
}

void NewProjectSheetView::editDescription(const QString& description) {
  // Needs no equality check, since changed() does not refill this field and so causes no echo.
  m_provider->editDescription(description.toStdString());
}

void NewProjectSheetView::editColor(const QString& colorKey) {
  if (colorKey.toStdString() == m_provider->view().colorKey) return;
  m_provider->editColor(colorKey.toStdString());
}

void NewProjectSheetView::chooseIcon(const QString& iconKey) {
  launch(m_provider->chooseIcon(iconKey.toStdString(), std::nullopt), "choose the project icon");
}

void NewProjectSheetView::chooseFolder() {
  // Checked again here, not just in the button's binding, so a late call cannot launch a second
  // choice or one during creation.
  if (!canChooseFolder()) return;
  launch(m_provider->chooseFolder(), "choose the project's code folder");
}

bool NewProjectSheetView::create() {
  // The result is the provider's own answer, passed on unchanged for the sheet to act on.
  return m_provider->create();
}

bool NewProjectSheetView::canClose() const {
  // An open folder choice or an icon being persisted does not keep the sheet open.
  return !m_provider->view().creating;
}

}  // namespace trevix
