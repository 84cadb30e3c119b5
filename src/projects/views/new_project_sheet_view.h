#pragma once

// The new-project sheet for QML: the entered values of its provider, the appearance editor's icon
// and colour, the code folder line, the error line and the field limits, and its actions. The name and prefix fields follow
// the provider's values (the derived prefix, a name taken from a chosen folder); the
// description is the field's own.
//
// Lifetime: owned by the projects scope until the sheet has closed; it holds the provider and
// disposes it (with its creation provider) when destroyed. A creation it started continues in
// the catalog. Runs on the GUI thread.

#include "projects/appearance/project_icon_file.h"

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QVariantMap>
#include <QtGui/QColor>

#include <cstdint>
#include <memory>

namespace trevix {

class NewProjectProviderImpl;
class StringResolver;
class StringValue;

class NewProjectSheetView final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString name READ name NOTIFY changed)
  Q_PROPERTY(QString prefix READ prefix NOTIFY changed)
  Q_PROPERTY(QString description READ description CONSTANT)
  Q_PROPERTY(QString colorKey READ colorKey NOTIFY changed)
  Q_PROPERTY(QString iconKey READ iconKey NOTIFY changed)
  Q_PROPERTY(QColor markColor READ markColor NOTIFY changed)
  Q_PROPERTY(int markGlyph READ markGlyph NOTIFY changed)
  Q_PROPERTY(QString markImage READ markImage NOTIFY changed)
  Q_PROPERTY(QString folderTitle READ folderTitle CONSTANT)
  Q_PROPERTY(QString folderDescription READ folderDescription NOTIFY changed)
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
  Q_PROPERTY(bool creating READ creating NOTIFY changed)
  Q_PROPERTY(bool choosingFolder READ choosingFolder NOTIFY changed)
  Q_PROPERTY(bool persistingIcon READ persistingIcon NOTIFY changed)
  Q_PROPERTY(bool canChooseFolder READ canChooseFolder NOTIFY changed)
  Q_PROPERTY(bool canCreate READ canCreate NOTIFY changed)
  Q_PROPERTY(int nameMaxLength READ nameMaxLength CONSTANT)
  Q_PROPERTY(int prefixMaxLength READ prefixMaxLength CONSTANT)
  Q_PROPERTY(QVariantMap texts READ texts CONSTANT)

 public:
  static constexpr int kNameMaxLength = 20;
  static constexpr int kPrefixMaxLength = 8;

  NewProjectSheetView(std::shared_ptr<NewProjectProviderImpl> provider,
                      std::shared_ptr<const StringResolver> resolver, ProjectIconFile icons,
                      QObject* parent = nullptr);
  ~NewProjectSheetView() override;

  QString name() const;
  QString prefix() const;
  QString description() const;
  QString colorKey() const;
  QString iconKey() const;
  QColor markColor() const;
  int markGlyph() const;
  QString markImage() const;
  QString folderTitle() const;
  QString folderDescription() const;
  QString errorText() const;
  bool creating() const;
  bool choosingFolder() const;
  bool persistingIcon() const;
  bool canChooseFolder() const;
  bool canCreate() const;
  int nameMaxLength() const { return kNameMaxLength; }
  int prefixMaxLength() const { return kPrefixMaxLength; }
  QVariantMap texts() const;
  const std::shared_ptr<NewProjectProviderImpl>& provider() const { return m_provider; }

  Q_INVOKABLE void editName(const QString& name);
  Q_INVOKABLE void editPrefix(const QString& prefix);
  Q_INVOKABLE void editDescription(const QString& description);
  Q_INVOKABLE void editColor(const QString& colorKey);
  // The icon picker's choice (a catalog key).
  Q_INVOKABLE void chooseIcon(const QString& iconKey);
  Q_INVOKABLE void chooseFolder();
  // Whether the creation started; the sheet then closes.
  Q_INVOKABLE bool create();
  // Closing does nothing while the creation is being started.
  Q_INVOKABLE bool canClose() const;

 Q_SIGNALS:
  void changed();

 private:
  QString resolved(const StringValue& value) const;

  std::shared_ptr<NewProjectProviderImpl> m_provider;
  std::shared_ptr<const StringResolver> m_resolver;
  ProjectIconFile m_icons;
  std::uint64_t m_listener = 0;
};

}  // namespace trevix
