#pragma once

// The project settings sheet for QML over one settings provider: the draft's fields, its mark,
// the notifications switch, the code folder row and the save and folder error lines, with the
// provider's operations. The text fields follow the draft where the user is not editing (their
// key not in `editedFields`, the field without focus); the sheet decides that in its fields.
//
// Lifetime: owned by the projects scope while the sheet shows; destroying it disposes the
// provider, which still writes the edits the sheet leaves. Runs on the GUI thread.

#include "projects/appearance/project_icon_file.h"
#include "projects/settings/project_settings_provider.h"

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariant>
#include <QtCore/QVariantMap>
#include <QtGui/QColor>

#include <cstdint>
#include <functional>
#include <memory>

namespace trevix {

class StringResolver;
class StringValue;

class ProjectSettingsSheetView final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString projectId READ projectId CONSTANT)
  Q_PROPERTY(QString name READ name NOTIFY changed)
  Q_PROPERTY(QString prefix READ prefix NOTIFY changed)
  Q_PROPERTY(QString description READ description NOTIFY changed)
  Q_PROPERTY(QStringList editedFields READ editedFields NOTIFY changed)
  Q_PROPERTY(QString iconKey READ iconKey NOTIFY changed)
  Q_PROPERTY(QString colorKey READ colorKey NOTIFY changed)
  Q_PROPERTY(QColor markColor READ markColor NOTIFY changed)
  Q_PROPERTY(int markGlyph READ markGlyph NOTIFY changed)
  Q_PROPERTY(QString markImage READ markImage NOTIFY changed)
  Q_PROPERTY(bool notificationsEnabled READ notificationsEnabled NOTIFY changed)
  Q_PROPERTY(QString saveErrorText READ saveErrorText NOTIFY changed)
  Q_PROPERTY(bool canConfigureFolder READ canConfigureFolder NOTIFY changed)
  Q_PROPERTY(QString folderSubtitle READ folderSubtitle NOTIFY changed)
  Q_PROPERTY(QString folderErrorText READ folderErrorText NOTIFY changed)
  Q_PROPERTY(bool deleting READ deleting NOTIFY changed)
  Q_PROPERTY(bool relinking READ relinking NOTIFY changed)
  Q_PROPERTY(QString deleteTitle READ deleteTitle NOTIFY changed)
  Q_PROPERTY(int nameMaxLength READ nameMaxLength CONSTANT)
  Q_PROPERTY(int prefixMaxLength READ prefixMaxLength CONSTANT)
  Q_PROPERTY(double fieldGap READ fieldGap CONSTANT)
  Q_PROPERTY(QColor lightErrorColor READ lightErrorColor CONSTANT)
  Q_PROPERTY(QColor darkErrorColor READ darkErrorColor CONSTANT)
  Q_PROPERTY(QColor destructiveColor READ destructiveColor CONSTANT)
  Q_PROPERTY(QVariantMap texts READ texts CONSTANT)

 public:
  static constexpr int kNameMaxLength = 20;
  static constexpr int kPrefixMaxLength = 8;
  static constexpr double kFieldGap = 14;

  // Opens the relink flow for a project; true when a new folder was linked.
  using Relink = std::function<QCoro::Task<bool>(RivuProject project)>;

  ProjectSettingsSheetView(std::shared_ptr<ProjectSettingsProvider> provider, Relink relink,
                           ProjectIconFile icons, std::shared_ptr<const StringResolver> resolver,
                           QObject* parent = nullptr);
  ~ProjectSettingsSheetView() override;

  QString projectId() const;
  QString name() const;
  QString prefix() const;
  QString description() const;
  QStringList editedFields() const;
  QString iconKey() const;
  QString colorKey() const;
  QColor markColor() const;
  int markGlyph() const;
  QString markImage() const;
  bool notificationsEnabled() const;
  QString saveErrorText() const;
  bool canConfigureFolder() const;
  QString folderSubtitle() const;
  QString folderErrorText() const;
  bool deleting() const;
  bool relinking() const;
  QString deleteTitle() const;
  int nameMaxLength() const { return kNameMaxLength; }
  int prefixMaxLength() const { return kPrefixMaxLength; }
  double fieldGap() const { return kFieldGap; }
  static QColor lightErrorColor();
  static QColor darkErrorColor();
  static QColor destructiveColor();
  QVariantMap texts() const;
  const std::shared_ptr<ProjectSettingsProvider>& provider() const { return m_provider; }

  // `key` is a project map key ("name", "colorKey", "notificationsEnabled", ...).
  Q_INVOKABLE void edit(const QString& key, const QVariant& value);
  Q_INVOKABLE void focusChanged(const QString& key, bool focused);
  Q_INVOKABLE void save();
  Q_INVOKABLE void chooseIcon(const QString& iconKey);
  Q_INVOKABLE void relink();
  Q_INVOKABLE void setDeleting(bool deleting);
  Q_INVOKABLE void deleteProject();

 Q_SIGNALS:
  void changed();

 private:
  QString resolved(const StringValue& value) const;

  std::shared_ptr<ProjectSettingsProvider> m_provider;
  Relink m_relink;
  ProjectIconFile m_icons;
  std::shared_ptr<const StringResolver> m_resolver;
  std::uint64_t m_listener = 0;
};

}  // namespace trevix
