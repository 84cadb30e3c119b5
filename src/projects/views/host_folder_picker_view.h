#pragma once

// The host folder picker for QML over one HostFolderProvider: the listed folder and its crumbs,
// the hosts offered, the subfolders, the new-folder form and the failures as texts, with the
// provider's operations. QML pops its sheet with the listed path ("Use this folder").
//
// Lifetime: owned by the projects scope while the picker shows; destroying it disposes the
// provider, whose requests still in flight then change nothing. Runs on the GUI thread.

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QVariantList>
#include <QtCore/QVariantMap>

#include <cstdint>
#include <memory>

namespace trevix {

class HostFolderProvider;
class StringResolver;

class HostFolderPickerView final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString path READ path NOTIFY changed)
  Q_PROPERTY(bool hasPath READ hasPath NOTIFY changed)
  Q_PROPERTY(QVariantList crumbs READ crumbs NOTIFY changed)
  Q_PROPERTY(QString hostDisplayName READ hostDisplayName NOTIFY changed)
  Q_PROPERTY(QVariantList hosts READ hosts NOTIFY changed)
  Q_PROPERTY(bool showsHosts READ showsHosts NOTIFY changed)
  Q_PROPERTY(QVariantList folders READ folders NOTIFY changed)
  Q_PROPERTY(bool hasMore READ hasMore NOTIFY changed)
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(bool failed READ failed NOTIFY changed)
  Q_PROPERTY(bool showingCreateForm READ showingCreateForm NOTIFY changed)
  Q_PROPERTY(bool creatingFolder READ creatingFolder NOTIFY changed)
  Q_PROPERTY(QString newFolderName READ newFolderName NOTIFY changed)
  Q_PROPERTY(bool canCreateFolder READ canCreateFolder NOTIFY changed)
  Q_PROPERTY(bool createFailed READ createFailed NOTIFY changed)
  Q_PROPERTY(bool canChoose READ canChoose NOTIFY changed)
  Q_PROPERTY(QVariantMap texts READ texts CONSTANT)

 public:
  HostFolderPickerView(std::shared_ptr<HostFolderProvider> provider,
                       std::shared_ptr<const StringResolver> resolver, QObject* parent = nullptr);
  ~HostFolderPickerView() override;

  QString path() const;
  bool hasPath() const;
  QVariantList crumbs() const;
  QString hostDisplayName() const;
  QVariantList hosts() const;
  bool showsHosts() const;
  QVariantList folders() const;
  bool hasMore() const;
  bool loading() const;
  bool failed() const;
  bool showingCreateForm() const;
  bool creatingFolder() const;
  QString newFolderName() const;
  bool canCreateFolder() const;
  bool createFailed() const;
  bool canChoose() const;
  QVariantMap texts() const;
  const std::shared_ptr<HostFolderProvider>& provider() const { return m_provider; }

  // An empty path lists the host's starting folder.
  Q_INVOKABLE void load(const QString& path);
  Q_INVOKABLE void retry();
  Q_INVOKABLE void loadMore();
  Q_INVOKABLE void selectHost(const QString& hostId);
  Q_INVOKABLE void beginCreateFolder();
  Q_INVOKABLE void cancelCreateFolder();
  Q_INVOKABLE void editNewFolderName(const QString& name);
  Q_INVOKABLE void createFolder();

 Q_SIGNALS:
  void changed();

 private:
  std::shared_ptr<HostFolderProvider> m_provider;
  std::shared_ptr<const StringResolver> m_resolver;
  std::uint64_t m_listener = 0;
};

}  // namespace trevix
