// The chat pane as the program composes it, on the embedded backend: a photo from the desktop's
// image dialog joins the draft and shows in the composer's strip, opens full screen and is
// removed there; a send whose upload fails shows its retry and the retry sends it once, its image
// then shows through the account's image cache and opens full screen; a send without the
// organization's consent to automatic merging asks for it first; a tapped link reaches the
// desktop's opener; the header's gear opens the project's settings; an opened ticket with work
// offers its cancel in the header, and a ticket's conversation opens the ticket's settings sheet
// from its header and its AI-mode control; the host readiness row turns ready once a host session
// of the account comes online.

#include "program_window_fixture.h"

#include "backend/api/backend_value_conversion.h"
#include "backend/api/realtime_reference.h"
#include "backend/contract/backend_paths.h"
#include "backend/embedded/server/embedded_realtime_server.h"
#include "backend/embedded/server/embedded_storage_server.h"
#include "chat/conversation/chat_provider_impl.h"
#include "chat/session/chat_session_binding.h"
#include "chat/views/chat_composer_model.h"
#include "chat/views/chat_header_view.h"
#include "chat/views/chat_page_view.h"
#include "chat/views/conversation_timeline_model.h"
#include "shell/launch/work_defaults_guard.h"
#include "support/host_gateway_fixture.h"
#include "tickets/presentation/ticket_selection_provider_impl.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {
namespace {

using namespace std::chrono_literals;

class ChatPaneEndToEndTest : public test::ProgramWindowTest {
 protected:
  ChatPageView* page() const {
    return workspace() ? qobject_cast<ChatPageView*>(workspace()->chatPage()) : nullptr;
  }
  std::shared_ptr<ChatProviderImpl> chat() const {
    return std::dynamic_pointer_cast<ChatProviderImpl>(bindings->features()->chat());
  }
  // The user's rows with this text, as the chat shows them.
  std::vector<RivuMessage> rowsSaying(const std::string& body) const {
    std::vector<RivuMessage> rows;
    for (const RivuMessage& message : chat()->state()->messages()) {
      if (message.body == body) rows.push_back(message);
    }
    return rows;
  }
  // How many entries of the project's conversation feeds the backend holds with this text.
  int storedEntriesSaying(const std::string& body) const {
    const std::string path =
        contract::backendPath({"conversation_feed", organizationId, projectId});
    const Value feeds =
        toValue(server->realtime()->get(RealtimeReference(path), RealtimeCaller::backend()).stored);
    int count = 0;
    if (!feeds.is_object()) return 0;
    for (const auto& [scope, feed] : feeds.items()) {
      if (!feed.contains("entries")) continue;
      for (const auto& [id, entry] : feed.at("entries").items()) {
        if (entry.value("body", std::string()) == body) ++count;
      }
    }
    return count;
  }
  // The timeline's attachment images of the row that says this.
  QVariantList attachmentsOf(const QString& body) const {
    auto* timeline = qobject_cast<ConversationTimelineModel*>(page()->timeline());
    for (int row = 0; row < timeline->rowCount(); ++row) {
      const QModelIndex index = timeline->index(row);
      if (timeline->data(index, ConversationTimelineModel::BodyRole).toString() == body) {
        return timeline->data(index, ConversationTimelineModel::AttachmentsRole).toList();
      }
    }
    return {};
  }
};

TEST_F(ChatPaneEndToEndTest, APhotoSentWhileUploadsFailIsRetriedOnceAndShowsThroughTheImageCache) {
  aliceWithAPlannedTicket();
  showProject();
  ASSERT_TRUE(waitFor([&] { return shown(QStringLiteral("trevix-code-composer-text-field")); }));
  ASSERT_NE(page(), nullptr);
  ChatSessionBinding* session = page()->session();
  ASSERT_NE(session, nullptr);

  // The image dialog (the desktop's, here scripted) gives one photo: the draft holds it.
  chosenPhotos = {photoFile("red.png")};
  page()->composerModel()->runAddAction(QStringLiteral("photos"));
  ASSERT_TRUE(waitFor([&] { return session->pendingAttachments().size() == 1; }));
  EXPECT_EQ(photoDialogs, 1);
  EXPECT_EQ(session->pendingAttachments()[0].name, "red.png");

  // The storage refuses the upload: the row stays, failed, and offers its retry.
  server->storage()->setMaximumObjectSize(8);
  sendFromComposer(QStringLiteral("With a picture"));
  ASSERT_TRUE(waitFor([&] {
    const std::vector<RivuMessage> rows = rowsSaying("With a picture");
    return rows.size() == 1 && rows[0].deliveryState == RivuMessageDeliveryState::failed;
  }));
  const std::string rowId = rowsSaying("With a picture")[0].id;
  const QString receipt =
      QStringLiteral("trevix-code-message-delivery-%1-failed").arg(QString::fromStdString(rowId));
  ASSERT_TRUE(waitFor([&] { return shown(receipt); }));
  EXPECT_EQ(storedEntriesSaying("With a picture"), 0);

  // The retry, tapped on the receipt once storage takes the image again, sends it once.
  server->storage()->setMaximumObjectSize(EmbeddedStorageServer::kDefaultMaximumObjectSize);
  press(receipt);
  ASSERT_TRUE(waitFor([&] { return storedEntriesSaying("With a picture") == 1; }));
  ASSERT_TRUE(waitFor([&] {
    const std::vector<RivuMessage> rows = rowsSaying("With a picture");
    return rows.size() == 1 && rows[0].deliveryState != RivuMessageDeliveryState::failed &&
           rows[0].deliveryState != RivuMessageDeliveryState::sending;
  }));
  advance(1s);
  EXPECT_EQ(storedEntriesSaying("With a picture"), 1);

  // Its uploaded image loads through the account's image cache, never as a plain web image.
  const std::vector<RivuMessage> sent = rowsSaying("With a picture");
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].attachments.size(), 1u);
  ASSERT_TRUE(waitFor([&] { return !attachmentsOf(QStringLiteral("With a picture")).isEmpty(); }));
  const QVariantMap image = attachmentsOf(QStringLiteral("With a picture")).constFirst().toMap();
  EXPECT_TRUE(image.value(QStringLiteral("source"))
                  .toString()
                  .startsWith(QStringLiteral("image://quilm-memory/")))
      << image.value(QStringLiteral("source")).toString().toStdString();

  // Tapped, it opens full screen with the same image.
  ASSERT_TRUE(waitFor([&] { return shown(QStringLiteral("trevix-code-attachment-red.png")); }));
  press(QStringLiteral("trevix-code-attachment-red.png"));
  ASSERT_TRUE(waitFor([&] { return shown(QStringLiteral("quilm-image-lightbox")); }));
  EXPECT_EQ(named(QStringLiteral("quilm-image-lightbox"))->property("source").toUrl().toString(),
            image.value(QStringLiteral("source")).toString());
  // Its load ends before the window goes.
  EXPECT_TRUE(waitFor([&] {
    QQuickItem* full = named(QStringLiteral("quilm-lightbox-image-view"));
    return full && full->property("status").toInt() == 1;
  }));
}

TEST_F(ChatPaneEndToEndTest, APendingImageShowsInTheStripOpensFullScreenAndIsRemoved) {
  aliceWithAPlannedTicket();
  showProject();
  ASSERT_TRUE(waitFor([&] { return shown(QStringLiteral("trevix-code-composer-text-field")); }));
  ChatSessionBinding* session = page()->session();
  ASSERT_NE(session, nullptr);
  EXPECT_FALSE(shown(QStringLiteral("trevix-code-composer-attachments")));

  chosenPhotos = {photoFile("red.png")};
  page()->composerModel()->runAddAction(QStringLiteral("photos"));
  ASSERT_TRUE(waitFor([&] { return shown(QStringLiteral("trevix-code-pending-attachment-0")); }));
  // The thumbnail loads the draft's own bytes from the engine's memory images.
  auto* thumbnail = qobject_cast<QQuickItem*>(
      test::findNamed(named(QStringLiteral("trevix-code-pending-attachment-0")),
                      QStringLiteral("trevix-code-pending-attachment-image")));
  ASSERT_NE(thumbnail, nullptr);
  const QString source = thumbnail->property("source").toUrl().toString();
  EXPECT_TRUE(source.startsWith(QStringLiteral("image://quilm-memory/pending-")))
      << source.toStdString();
  EXPECT_TRUE(waitFor([&] { return thumbnail->property("status").toInt() == 1; }));  // ready

  press(QStringLiteral("trevix-code-pending-attachment-open-0"));
  ASSERT_TRUE(waitFor([&] { return shown(QStringLiteral("quilm-image-lightbox")); }));
  EXPECT_EQ(named(QStringLiteral("quilm-image-lightbox"))->property("source").toUrl().toString(),
            source);
  EXPECT_TRUE(waitFor([&] {
    QQuickItem* full = named(QStringLiteral("quilm-lightbox-image-view"));
    return full && full->property("status").toInt() == 1;
  }));
  press(QStringLiteral("quilm-lightbox-close"));
  ASSERT_TRUE(waitFor([&] { return !shown(QStringLiteral("quilm-image-lightbox")); }));

  // Its remove button takes it out of the draft, and the strip goes with the last one.
  press(QStringLiteral("trevix-code-pending-attachment-remove-0"));
  ASSERT_TRUE(waitFor([&] { return session->pendingAttachments().empty(); }));
  EXPECT_TRUE(waitFor([&] { return !shown(QStringLiteral("trevix-code-pending-attachment-0")); }));
  EXPECT_FALSE(shown(QStringLiteral("trevix-code-composer-attachments")));
}

TEST_F(ChatPaneEndToEndTest, ASendWithoutTheConsentToAutomaticMergingAsksForItFirst) {
  aliceWithAPlannedTicket(false);
  showProject();
  ASSERT_TRUE(waitFor([&] { return shown(QStringLiteral("trevix-code-composer-text-field")); }));
  const QString allow = QString::fromLatin1(MergeConsentTexts::kAllowKey);
  sendFromComposer(QStringLiteral("Hello agents"));
  ASSERT_TRUE(waitFor([&] { return shown(allow); }));
  advance(1s);  // the sheet has come up
  EXPECT_EQ(storedEntriesSaying("Hello agents"), 0);
  press(allow);
  EXPECT_TRUE(waitFor([&] { return storedEntriesSaying("Hello agents") == 1; }));
}

// In a phone-wide window the project's chat shows its settings gear, which opens the project's
// settings.
TEST_F(ChatPaneEndToEndTest, TheHeadersGearOpensTheProjectsSettings) {
  aliceWithAPlannedTicket();
  showProject();
  resize(window()->contentItem()->childItems().constFirst(), 600, 900);
  const QString gear = QStringLiteral("trevix-code-chat-project-settings");
  ASSERT_TRUE(waitFor([&] { return shown(gear); }));
  press(gear);
  EXPECT_TRUE(waitFor([&] { return shown(QStringLiteral("trevix-code-project-settings-sheet")); }));
}

TEST_F(ChatPaneEndToEndTest, ATappedLinkReachesTheDesktopsOpener) {
  aliceWithAPlannedTicket();
  showProject();
  ASSERT_TRUE(waitFor([&] { return page() && page()->timeline(); }));
  auto* timeline = qobject_cast<ConversationTimelineModel*>(page()->timeline());
  timeline->openLink(QStringLiteral("  https://example.com/docs  "));
  // A custom scheme in a message could start a program: it goes nowhere.
  timeline->openLink(QStringLiteral("vscode://open?file=/etc/passwd"));
  ASSERT_TRUE(waitFor([&] { return !openedLinks.empty(); }));
  advance(100ms);
  EXPECT_EQ(openedLinks, std::vector<std::string>{"https://example.com/docs"});
}

TEST_F(ChatPaneEndToEndTest, AnOpenedTicketWithQueuedWorkOffersItsCancelInTheHeader) {
  aliceWithAPlannedTicket();
  test::runTask(
      foundation->queueTicket(RivuTicketQueueRequest{.idempotencyKey = "queue:ticket:header",
                                                     .organizationId = organizationId,
                                                     .projectId = projectId,
                                                     .ticketId = ticketId}));
  showProject();
  const auto selection = std::dynamic_pointer_cast<TicketSelectionProviderImpl>(
      bindings->features()->ticketSelection());
  ASSERT_NE(selection, nullptr);
  auto header = [&] { return qobject_cast<ChatHeaderView*>(page()->header()); };
  std::optional<RivuTicket> ticket;
  ASSERT_TRUE(waitFor([&] {
    if (!page()) return false;
    ticket = chat()->ticketById(ticketId);
    return ticket && !chat()->state()->selectedProjectJobs().empty();
  }));
  EXPECT_FALSE(shown(QStringLiteral("trevix-code-chat-cancel-ticket")));

  // Opened to show its work: the header offers to cancel the ticket's queued job.
  test::runTask(selection->select(*ticket, true));
  ASSERT_TRUE(waitFor([&] { return header()->layout().cancel; }))
      << header()->title().toStdString();
  EXPECT_TRUE(waitFor([&] { return shown(QStringLiteral("trevix-code-chat-cancel-ticket")); }));
  EXPECT_FALSE(header()->layout().resume);  // queued, neither paused nor waiting for a person
  EXPECT_EQ(header()->leadingKey(), QStringLiteral("trevix-code-work-back"));
}

TEST_F(ChatPaneEndToEndTest, ATicketsConversationOpensItsSettingsFromTheHeaderAndTheAiModeControl) {
  aliceWithAPlannedTicket();
  showProject();
  const auto selection = std::dynamic_pointer_cast<TicketSelectionProviderImpl>(
      bindings->features()->ticketSelection());
  ASSERT_NE(selection, nullptr);
  std::optional<RivuTicket> ticket;
  ASSERT_TRUE(waitFor([&] {
    ticket = page() ? chat()->ticketById(ticketId) : std::nullopt;
    return ticket.has_value();
  }));
  test::runTask(selection->select(*ticket, false));
  ASSERT_TRUE(waitFor([&] { return shown(QStringLiteral("trevix-code-chat-ticket-details")); }));

  // The header's gear reads the ticket afresh and opens its sheet over the chat.
  press(QStringLiteral("trevix-code-chat-ticket-details"));
  ASSERT_TRUE(waitFor([&] { return shown(QStringLiteral("trevix-code-ticket-settings-sheet")); }));
  EXPECT_TRUE(showsText(named(QStringLiteral("trevix-code-ticket-settings-sheet")),
                        QStringLiteral("Checkout")));
  // The worker profile is the agent preferences' field: the complexity slider and the dispatch.
  EXPECT_TRUE(shown(QStringLiteral("trevix-code-ticket-complexity-slider")));
  EXPECT_FALSE(shown(QStringLiteral("trevix-code-ticket-settings-tier")));
  press(QStringLiteral("trevix-code-ticket-settings-close"));
  ASSERT_TRUE(waitFor([&] { return !named(QStringLiteral("trevix-code-ticket-settings-sheet")); }));

  // While the ticket shows, the AI-mode control opens the same sheet.
  page()->composerModel()->openSettings();
  EXPECT_TRUE(waitFor([&] { return shown(QStringLiteral("trevix-code-ticket-settings-sheet")); }));
}

TEST_F(ChatPaneEndToEndTest, OutsideATicketTheAiModeButtonOpensTheSheetWhoseChoicesTheChatTakes) {
  aliceWithAPlannedTicket();
  showProject();
  ASSERT_TRUE(waitFor([&] { return page() && page()->composerModel(); }));
  ChatComposerModel* composer = page()->composerModel();
  ASSERT_TRUE(waitFor([&] { return chat()->selectedConversation().has_value(); }));
  EXPECT_FALSE(composer->modelFast());

  composer->openSettings();
  ASSERT_TRUE(waitFor([&] { return shown(QStringLiteral("trevix-code-composer-settings-sheet")); }));
  EXPECT_TRUE(shown(QStringLiteral("trevix-code-performance-track")));
  advance(std::chrono::milliseconds(500));  // the sheet has slid into place

  // Fast mode applies at once; a release on the smartest stop applies its tier and level.
  press(QStringLiteral("trevix-code-fast-mode"));
  EXPECT_TRUE(waitFor([&] { return composer->modelFast(); }));
  auto* sheet = named(QStringLiteral("trevix-code-composer-settings-sheet"))
                    ->property("sheet")
                    .value<QObject*>();
  ASSERT_NE(sheet, nullptr);
  QMetaObject::invokeMethod(sheet, "applyPreset", Q_ARG(int, 4));
  EXPECT_TRUE(waitFor([&] {
    return composer->modelStop().value(QStringLiteral("stopKey")).toString() ==
           QStringLiteral("smartest");
  })) << composer->modelStop().value(QStringLiteral("stopKey")).toString().toStdString() << " "
         << chat()->selectedConversation()->model.value_or("-") << " "
         << chat()->selectedConversation()->reasoningEffort.value_or("-");
  EXPECT_TRUE(composer->modelFast());

  press(QStringLiteral("trevix-code-model-settings-cancel"));
  EXPECT_TRUE(waitFor([&] { return !named(QStringLiteral("trevix-code-composer-settings-sheet")); }));
}

TEST_F(ChatPaneEndToEndTest, TheHostDotTurnsReadyWhenAHostSessionOfTheAccountComesOnline) {
  aliceSignsIn();
  showWindow();
  const auto hostState = [&] {
    QQuickItem* state = named(QStringLiteral("trevix-code-host-state"));
    return state && state->isVisible() ? state->property("text").toString() : QString();
  };
  ASSERT_TRUE(waitFor([&] { return !hostState().isEmpty(); }));
  EXPECT_EQ(hostState(), QStringLiteral("Desktop app is offline"));

  // Another machine of Alice's enrolls and starts its host session.
  const auto installs = std::make_shared<test::MemoryInstallIdentityStore>();
  RivuHostGatewayImpl hosts(backend->services().functions, installs,
                            [](const char*) { return std::optional<std::string>(); });
  test::runTask(hosts.enrollCurrentInstallation());
  const RivuHostLaunchIdentity launch(*installs->installId, RivuIdentifierGenerator::uuidV4(),
                                      *installs->proof);
  test::runTask(hosts.registerHost(launch, test::hostRegistrationDetails()));
  EXPECT_TRUE(waitFor([&] { return hostState() == QStringLiteral("Desktop app ready"); }))
      << hostState().toStdString();
}

// Without a project the chat offers to create one and syncs nothing; once a project's first
// snapshot is in, neither the loading state nor the header's "Syncing" stays.
TEST_F(ChatPaneEndToEndTest, SyncingEndsWithTheFirstSnapshotAndNoProjectShowsItsOwnState) {
  aliceSignsIn();
  showWindow();
  ASSERT_TRUE(waitFor([&] { return page() && page()->header(); }));
  bindings = scope->surface()->bindings();
  ASSERT_NE(bindings, nullptr);
  auto header = [&] { return qobject_cast<ChatHeaderView*>(page()->header()); };
  const QString loading = QStringLiteral("trevix-code-conversation-loading");
  ASSERT_TRUE(waitFor([&] { return shown(QStringLiteral("trevix-code-no-project-state")); }));
  advance(1s);
  EXPECT_TRUE(shown(QStringLiteral("trevix-code-no-project-state")));
  EXPECT_FALSE(shown(loading));
  EXPECT_FALSE(chat()->state()->isSynchronizing());
  EXPECT_EQ(header()->layout().syncBadge, ChatHeaderLayout::SyncBadge::none);

  // A project made elsewhere is selected once the catalog hears of it; its empty Main Chat loads.
  projectId = test::runTask(foundation->createProject({.idempotencyKey = "create-project-0000002",
                                                       .organizationId = organizationId,
                                                       .projectName = "Shop",
                                                       .ticketPrefix = "SHOP"}))
                  .id;
  ASSERT_TRUE(waitFor([&] { return chat()->state()->selectedProjectId() == projectId; }));
  ASSERT_TRUE(waitFor([&] { return shown(QStringLiteral("trevix-code-composer-text-field")); }));
  EXPECT_TRUE(waitFor([&] {
    return !chat()->state()->isSynchronizing() &&
           header()->layout().syncBadge == ChatHeaderLayout::SyncBadge::none;
  })) << "sync status " << static_cast<int>(chat()->state()->syncStatus());
  EXPECT_FALSE(shown(loading));
  EXPECT_FALSE(shown(QStringLiteral("trevix-code-no-project-state")));
}

// A visible item of this name: some names stand on a hidden twin too.
QQuickItem* visibleNamed(QQuickItem* root, const QString& name) {
  if (!root || !root->isVisible()) return nullptr;
  if (root->objectName() == name) return root;
  for (QQuickItem* child : root->childItems()) {
    if (QQuickItem* found = visibleNamed(child, name)) return found;
  }
  return nullptr;
}

// Every pane hidden by its own button comes back from the chat's header, at every window width
// the window allows: docked on a wide window, as an overlay on a narrower one, where the left
// pane still brings the settings control and the right pane the work board.
TEST_F(ChatPaneEndToEndTest, EveryHiddenPaneComesBackFromTheChatHeaderAtEveryWidth) {
  aliceWithAPlannedTicket();
  showProject();
  ASSERT_TRUE(waitFor([&] { return page() && page()->header(); }));
  const auto pressVisible = [&](const QString& name) {
    QQuickItem* item = visibleNamed(window()->contentItem(), name);
    if (!item) return false;
    const QPoint centre =
        item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
    mouse(QEvent::MouseButtonPress, centre);
    mouse(QEvent::MouseButtonRelease, centre);
    advance(500ms);
    return true;
  };
  const auto showsVisible = [&](const QString& name) {
    return visibleNamed(window()->contentItem(), name) != nullptr;
  };
  const QString settings = QStringLiteral("trevix-code-global-settings");
  const QString board = QStringLiteral("trevix-code-tickets-scope");
  const QString openLeft = QStringLiteral("trevix-code-open-left");
  const QString openRight = QStringLiteral("trevix-code-open-right");

  // Wide: both docked; each hidden by its own button comes back from the header.
  ASSERT_TRUE(waitFor([&] { return showsVisible(settings) && showsVisible(board); }));
  ASSERT_TRUE(pressVisible(QStringLiteral("trevix-code-right-panel-pane-toggle-button")));
  ASSERT_TRUE(waitFor([&] { return !showsVisible(board) && showsVisible(openRight); }));
  ASSERT_TRUE(pressVisible(openRight));
  EXPECT_TRUE(waitFor([&] { return showsVisible(board); }));
  ASSERT_TRUE(pressVisible(QStringLiteral("trevix-code-left-panel-pane-toggle-button")));
  ASSERT_TRUE(waitFor([&] { return !showsVisible(settings) && showsVisible(openLeft); }));
  ASSERT_TRUE(pressVisible(openLeft));
  EXPECT_TRUE(waitFor([&] { return showsVisible(settings); }));

  QQuickItem* root = window()->contentItem()->childItems().constFirst();
  // Below the width for both panes the right one docks alone, below the docking width neither;
  // each opening starts from the wide window, where the panes dock again.
  struct Width {
    int width;
    bool rightDocked;
  };
  for (const Width& at : {Width{900, true}, Width{600, false}, Width{480, false}}) {
    SCOPED_TRACE(at.width);
    resize(root, at.width, 900);
    advance(500ms);
    if (at.rightDocked) {
      EXPECT_TRUE(waitFor([&] { return showsVisible(board); }));
    } else {
      // The right pane opens over the chat with the work board.
      ASSERT_TRUE(waitFor([&] { return !showsVisible(board) && showsVisible(openRight); }));
      ASSERT_TRUE(pressVisible(openRight));
      EXPECT_TRUE(waitFor([&] { return showsVisible(board); }));
      resize(root, 1400, 900);
      advance(500ms);
      resize(root, at.width, 900);
      advance(500ms);
    }
    // The left pane opens over the chat with the settings control.
    ASSERT_TRUE(waitFor([&] { return !showsVisible(settings) && showsVisible(openLeft); }));
    ASSERT_TRUE(pressVisible(openLeft));
    EXPECT_TRUE(waitFor([&] { return showsVisible(settings); }));
    resize(root, 1400, 900);
    advance(500ms);
  }
}

}  // namespace
}  // namespace trevix
