#pragma once

// Factories of a feature graph made of recording stand-ins, all writing into one journal, with
// the stand-ins kept for the test to inspect.

#include "agents/support/recording_agent_availability_provider.h"
#include "shell/bindings/app_feature_bindings.h"
#include "support/recording_feature_providers.h"

#include <memory>
#include <string>
#include <vector>

namespace trevix::test {

struct RecordingFeatureGraph {
  // The journal is cleared after the members are built and the meter is attached, so entries from
  // those steps do not show up in a test.
  RecordingFeatureGraph() {
    agents->meter = usage;
    journal->clear();
    agents->onRecord = [journal = journal](const std::string& call) {
      if (call == "dispose()") journal->push_back("dispose agents");
    };
  }

  AppFeatureFactories factories() {
    AppFeatureFactories made;
    made.composerDrafts = [this](bool cacheEnabled, const Value& cache) {
      drafts = std::make_shared<RecordingComposerDrafts>(journal, cacheEnabled, cache);
      return drafts;
    };
    made.previewResources = [this] {
      previewResources = std::make_shared<RecordingPreviewResources>(journal);
      return previewResources;
    };
    made.preferences = [this](bool) {
      preferences = std::make_shared<RecordingPreferences>(journal);
      return preferences;
    };
    made.projects = [this](AppFeatureFactories::ProjectsInputs inputs) {
      projectsInputs = inputs;
      projects = std::make_shared<RecordingProjectCatalog>(journal);
      return projects;
    };
    made.sketches = [this](bool) {
      sketches = std::make_shared<RecordingSketchCatalog>(journal);
      return sketches;
    };
    made.tickets = [this](std::string, bool, std::shared_ptr<TicketNavigation>) {
      tickets = std::make_shared<RecordingTicketActions>(journal);
      return tickets;
    };
    // Hands out the provider made with the struct, so a test can prepare it before the graph is
    // built. Its creation is journaled here because no object is constructed at this point.
    made.agents = [this](AppFeatureFactories::AgentsInputs inputs) {
      journal->push_back("create agents");
      selection = inputs.selection;
      return agents;
    };
    made.chat = [this](bool, std::shared_ptr<ChatContext> context) {
      chatContext = std::move(context);
      chat = std::make_shared<RecordingChat>(journal);
      return chat;
    };
    made.ticketSelection = [this](std::shared_ptr<TicketConversationAccess>,
                                  std::shared_ptr<TicketActionsProvider>) {
      ticketSelection = std::make_shared<RecordingTicketSelection>(journal);
      return ticketSelection;
    };
    made.sketchWorkspace = [this](std::shared_ptr<SketchCatalogProvider>,
                                  std::shared_ptr<SketchConversationAccess>) {
      sketchWorkspace = std::make_shared<RecordingSketchWorkspace>(journal);
      return sketchWorkspace;
    };
    made.notifications = [this](std::shared_ptr<NotificationNavigation> navigation) {
      // Held for the test as with the chat context, so it can act through the navigation the
      // bindings provided.
      notificationNavigation = std::move(navigation);
      notifications = std::make_shared<RecordingNotifications>(journal);
      return notifications;
    };
    return made;
  }

  // Must stay ahead of `usage`: members are initialised in the order of declaration, and that
  // initialiser reads the journal.
  Journal journal = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<RecordingAgentAvailabilityProvider> agents =
      std::make_shared<RecordingAgentAvailabilityProvider>();
  std::shared_ptr<RecordingUsage> usage = std::make_shared<RecordingUsage>(journal);
  std::shared_ptr<RecordingComposerDrafts> drafts;
  std::shared_ptr<RecordingPreviewResources> previewResources;
  std::shared_ptr<RecordingPreferences> preferences;
  std::shared_ptr<RecordingProjectCatalog> projects;
  AppFeatureFactories::ProjectsInputs projectsInputs;
  std::shared_ptr<RecordingSketchCatalog> sketches;
  std::shared_ptr<RecordingTicketActions> tickets;
  AgentSelectionCallbacks selection;
  std::shared_ptr<ChatContext> chatContext;
  std::shared_ptr<RecordingChat> chat;
  std::shared_ptr<RecordingTicketSelection> ticketSelection;
  std::shared_ptr<RecordingSketchWorkspace> sketchWorkspace;
  std::shared_ptr<NotificationNavigation> notificationNavigation;
  std::shared_ptr<RecordingNotifications> notifications;
};

}  // namespace trevix::test
