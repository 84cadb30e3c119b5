#pragma once

// The composer's AI mode sheet for QML: its provider's stop, fast mode and backend, and what the
// sheet shows of the agents' availability (notices, the backend choice, the reserve warning).
// Rebuilds on every change of the provider and of the availability provider.
//
// Lifetime: owned by the sheet (its QObject parent); it owns the AI mode provider and disposes it
// when it goes; the availability provider is borrowed weakly. On the engine's event loop.

#include "base/async/listenable.h"
#include "preferences/ai_mode/composer_settings_content.h"

#include <QtQml/qqmlregistration.h>
#include <QtCore/QObject>
#include <QtCore/QStringList>
#include <QtCore/QVariant>

#include <memory>

namespace trevix {

class AgentAvailabilityProvider;
class AiModeProviderImpl;

class ComposerSettingsSheetView : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("Made by the sheet's opener.")
  Q_PROPERTY(QStringList stopKeys READ stopKeys CONSTANT)
  Q_PROPERTY(QString centreKey READ centreKey CONSTANT)
  Q_PROPERTY(int presetIndex READ presetIndex NOTIFY changed)
  Q_PROPERTY(bool fast READ fast NOTIFY changed)
  Q_PROPERTY(QString selectedBackend READ selectedBackend NOTIFY changed)
  Q_PROPERTY(QStringList unavailableBackends READ unavailableBackends NOTIFY changed)
  Q_PROPERTY(bool showsBackendToggle READ showsBackendToggle NOTIFY changed)
  Q_PROPERTY(bool noHost READ noHost NOTIFY changed)
  Q_PROPERTY(QVariant providerNotice READ providerNotice NOTIFY changed)
  Q_PROPERTY(QVariant reserveWarning READ reserveWarning NOTIFY changed)
  Q_PROPERTY(QVariant benefit READ benefit NOTIFY changed)
  Q_PROPERTY(QVariant title READ title CONSTANT)
  Q_PROPERTY(QVariant noHostText READ noHostText CONSTANT)
  Q_PROPERTY(QVariant cancelLabel READ cancelLabel CONSTANT)

 public:
  ComposerSettingsSheetView(std::shared_ptr<AiModeProviderImpl> provider,
                            std::weak_ptr<AgentAvailabilityProvider> agents,
                            ComposerSettingsContent::Inputs inputs, QObject* parent = nullptr);
  ~ComposerSettingsSheetView() override;

  QStringList stopKeys() const;
  QString centreKey() const;
  int presetIndex() const;
  bool fast() const;
  QString selectedBackend() const;
  QStringList unavailableBackends() const;
  bool showsBackendToggle() const { return m_content.showsBackendToggle; }
  bool noHost() const { return m_content.noHost; }
  QVariant providerNotice() const;
  QVariant reserveWarning() const;
  QVariant benefit() const;
  static QVariant title();
  static QVariant noHostText();
  static QVariant cancelLabel();
  const ComposerSettingsContent& content() const { return m_content; }
  AiModeProviderImpl& provider() const { return *m_provider; }

  // While dragging: shows the stop only.
  Q_INVOKABLE void selectPreset(int index);
  // On release: shows and applies the stop.
  Q_INVOKABLE void applyPreset(int index);
  Q_INVOKABLE void toggleFast();
  Q_INVOKABLE void selectBackend(const QString& backend);

 Q_SIGNALS:
  void changed();

 private:
  void refresh();

  std::shared_ptr<AiModeProviderImpl> m_provider;
  std::weak_ptr<AgentAvailabilityProvider> m_agents;
  ComposerSettingsContent::Inputs m_inputs;
  ComposerSettingsContent m_content;
  Listenable::ListenerId m_providerListener = 0;
  Listenable::ListenerId m_agentsListener = 0;
};

}  // namespace trevix
