#pragma once

// The native side of the program's self-update: the method channel "quessan/updates", over
// which the library sends its commands, and the event channel "quessan/update_events", over
// which a status map follows every change. It turns each command into an intent, answers the
// engine's held questions accordingly, and keeps the snapshot the status map reports. It starts
// the engine only for a build with the strict signed-feed policy; otherwise it stays
// "unavailable" and says why.
//
// Lifetime: one per process, owned by the program's composition and held by std::shared_ptr;
// the channel handlers and the driver's callbacks hold it weakly (a call after it is gone
// answers "update_service_unavailable"). GUI thread only.

#include "app/native_services.h"
#include "updates/update_engine.h"
#include "updates/update_item.h"

#include "base/channels/channel_hub.h"
#include "base/value.h"

#include <memory>
#include <optional>
#include <string>

namespace trevix {

class AppInfo;
class Clock;
class TrevixRivuUpdateUserDriver;

class TrevixRivuUpdateService final : public NativeChannelService,
                                      public std::enable_shared_from_this<TrevixRivuUpdateService> {
 public:
  static constexpr const char* kMethodChannel = "quessan/updates";
  static constexpr const char* kEventChannel = "quessan/update_events";
  static constexpr const char* kNotConfiguredYet =
      "The Mac update service has not been configured.";
  static constexpr const char* kNotConfigured = "The Mac update service is not configured.";
  static constexpr const char* kInformationOnly =
      "This release cannot be installed from its appcast item.";

  enum class Intent : unsigned char {
    none = 0,
    check = 1,
    download = 2,
    install = 3,
    installOnQuit = 4,
    deferUpdate = 5,
    discard = 6
  };

  static std::shared_ptr<TrevixRivuUpdateService> create(std::shared_ptr<AppInfo> info,
                                                         Clock& clock,
                                                         UpdateEngineFactory makeEngine);

  void registerOn(const std::shared_ptr<ChannelHub>& channels) override;
  void shutdown() override;

  // A call of "quessan/updates"; throws ChannelError or MethodNotImplemented.
  Value handle(const std::string& method, const Value& arguments);
  Value statusMap() const;
  // The feed policy's first violation, none when the build carries the strict policy.
  static std::optional<std::string> checkFeedPolicy(const Value& info,
                                                    const std::string& productionFeedUrl);

 private:
  TrevixRivuUpdateService(std::shared_ptr<AppInfo> info, Clock& clock,
                          UpdateEngineFactory makeEngine);

  Value configure(const Value& arguments);
  void activateUpdater();
  void requireUpdater() const;
  void requireCoordination() const;
  void check();
  void download();
  void install(bool onQuit);
  void deferUpdate();
  void discard();
  void checkOrWait();

  std::optional<UpdateChoice> choiceForFoundUpdate(const UpdateItem& item, UpdateStage stage);
  std::optional<UpdateChoice> choiceForReadyUpdate();
  void driverPhase(const std::string& phase, const std::optional<std::string>& failure);

  void sendStatus();
  void setPhase(std::string phase);

  std::shared_ptr<AppInfo> m_info;
  Clock& m_clock;
  UpdateEngineFactory m_makeEngine;
  std::shared_ptr<ChannelHub> m_channels;
  std::optional<EventSink> m_eventSink;
  std::unique_ptr<UpdateEngine> m_updater;
  std::shared_ptr<TrevixRivuUpdateUserDriver> m_userDriver;
  std::optional<UpdateItem> m_updateItem;
  Intent m_intent = Intent::none;
  std::string m_phase = "unavailable";
  std::string m_channel;
  bool m_coordinationEnabled = false;
  bool m_installOnQuit = false;
  std::optional<std::string> m_failure = std::string(kNotConfiguredYet);
};

}  // namespace trevix
