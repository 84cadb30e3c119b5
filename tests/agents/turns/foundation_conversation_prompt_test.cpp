/*
 * Pins down the text an agent receives for a conversation turn: which history, tickets,
 * attachments and handoff are included, how each is cut to size and in which order they appear.
 * Most tests start from one minimal lease, add the fields they are about, and search the resulting
 * string for exact fragments. Two further tests cover the choice of image sources under a policy
 * of allowed folders and one download host, and the tool names that the developer instructions
 * have to mention. Wording, line breaks and separators are part of what is checked, so a change to
 * the prompt text usually needs a change here.
 */
#include "agents/turns/foundation_conversation_prompt.h"

#include "agents/runtimes/agent_image_source_policy.h"
#include "base/files.h"
#include "base/text.h"
#include "gateway/core/rivu_project_conversation_turn_lease.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trevix {
namespace {

using Prompt = FoundationConversationPrompt;
using ::testing::HasSubstr;
using ::testing::Not;

// Image links on this host are treated as attachments of the conversation, while links elsewhere
// are not.
constexpr std::string_view kPromptStorageHost = "storage.example";

// Id, sequence and time all rise with the index. Starting the seconds at 10 keeps them two digits
// wide, so the timestamps also sort as text, for indexes up to 49.
RivuProjectConversationMessage promptMessage(int index, std::string body,
                                             std::string author = "user") {
  RivuProjectConversationMessage message;
  message.id = "m" + std::to_string(100 + index);
  message.author = std::move(author);
  message.body = std::move(body);
  message.conversationSequence = index;
  message.createdAtIso8601 = "2026-01-01T00:00:" + std::to_string(10 + index) + "Z";
  return message;
}

// Has no history, ticket target or attachments, so each test sees only the sections it asks for.
RivuProjectConversationTurnLease promptLease() {
  RivuProjectConversationTurnLease lease;
  lease.organizationId = "org";
  lease.projectId = "proj";
  lease.repositoryId = "repo";
  lease.pathInRepository = "apps/shop";
  lease.conversationId = "conv";
  lease.messageId = "newest";
  lease.messageBody = "Please add a footer.";
  return lease;
}

std::size_t promptCount(const std::string& text, const std::string& piece) {
  std::size_t count = 0;
  // The search moves on by one character after a match, so overlapping matches would be counted
  // too.
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
    ++count;
  }
  return count;
}

TEST(FoundationConversationPromptTest, KeepsTheNewestHistoryWithinItsBudget) {
  struct Case {
    const char* name;
    std::vector<RivuProjectConversationMessage> history;
    std::size_t kept;
    std::size_t excerpts;
    std::string omittedLine;
  };
  std::vector<RivuProjectConversationMessage> thirty;
  // At 3,500 characters each message is long enough to be shown as an excerpt. Seven excerpts fit,
  // which leaves 30 - 7 = 23 omitted.
  for (int i = 0; i < 30; ++i) thirty.push_back(promptMessage(i, std::string(3'500, 'a' + i % 26)));
  // A long message overflows the budget: the short one before it is omitted as well.
  std::vector<RivuProjectConversationMessage> overflow = {promptMessage(0, "short"),
                                                         promptMessage(1, std::string(3'500, 'y'))};
  // Messages of 3,000 characters are kept whole, so this case expects seven kept and no excerpts.
  // The two older ones, one long and one short, make up the 2 omitted.
  for (int i = 2; i <= 8; ++i) overflow.push_back(promptMessage(i, std::string(3'000, 'x')));
  const Case cases[] = {
      {"thirty long messages", thirty, 7, 7, "23 older messages are omitted from this prompt."},
      {"one overflow omits older short ones", overflow, 7, 0,
       "2 older messages are omitted from this prompt."},
      {"a short history", {promptMessage(0, "hi"), promptMessage(1, "hello", "agent")}, 2, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RivuProjectConversationTurnLease lease = promptLease();
    lease.history = c.history;
    const std::string context = Prompt::acceptedContext(lease, false, kPromptStorageHost);
    // Each history line carries this marker with a space in front, so counting it counts the
    // messages kept.
    EXPECT_EQ(promptCount(context, " [messageId="), c.kept);
    EXPECT_EQ(promptCount(context, "[Excerpt; read the full accepted message"), c.excerpts);
    if (c.omittedLine.empty()) {
      EXPECT_THAT(context, Not(HasSubstr("older messages are omitted")));
    } else {
      EXPECT_THAT(context, HasSubstr("\n" + c.omittedLine + "\n"));
    }
  }
  RivuProjectConversationTurnLease lease = promptLease();
  lease.history = thirty;
  const std::string context = Prompt::acceptedContext(lease, false, kPromptStorageHost);
  // Kept lines are the newest, oldest first.
  EXPECT_LT(context.find("[messageId=m123]"), context.find("[messageId=m129]"));
  // Seven kept out of m100 to m129 are m123 to m129, which makes m122 the newest one left out.
  EXPECT_EQ(context.find("[messageId=m122]"), std::string::npos);
}

TEST(FoundationConversationPromptTest, FramesTheMergedTurn) {
  RivuProjectConversationTurnLease lease = promptLease();
  // 2,495 letters, 5 blanks and "tail" make 2,504 characters. The prompt must stop after exactly
  // 2,000.
  lease.lastHandoffSummary = std::string(2'495, 'h') + "     tail";
  lease.history = {promptMessage(0, "Earlier question"),
                   promptMessage(1, "[shot.png](https://storage.example/o/shot.png)"),
                   promptMessage(2, "Setup failed: port busy", "agent"),
                   promptMessage(3, "thinking...", "agent")};
  lease.history[2].agentOutputKind = "previewSetupIssue";
  // This message comes after the setup issue, yet the issue must still be presented as the
  // immediately preceding one.
  lease.history[3].agentOutputKind = "thinking";
  // The first link is named like an image on the storage host and is taken out of the body,
  // leaving two blanks behind. The second has no image name and stays.
  lease.messageBody = "Fix it [x.jpg](https://storage.example/o/x.jpg) [doc](https://storage.example/o/d)";
  const std::string fresh = Prompt::mergedTurn(lease, true, kPromptStorageHost);
  // Searching backwards from position 0 can match only at the start, so this checks that the
  // prompt begins with the project line.
  EXPECT_EQ(fresh.rfind("Project: proj; repository: repo; project directory: apps/shop.\n", 0), 0u);
  EXPECT_THAT(fresh, HasSubstr("\nImmediately preceding Preview setup issue:\nSetup failed: port busy\n"));
  EXPECT_THAT(fresh, HasSubstr("\n\nPrevious host handoff:\n" + std::string(2'000, 'h') + "\n"));
  EXPECT_THAT(fresh, HasSubstr("\n\nRecent accepted context for this new provider thread:\n"));
  EXPECT_THAT(fresh, Not(HasSubstr("messageId=m101")));  // only an image link: no line
  EXPECT_THAT(fresh, HasSubstr(
      "\n\nNewest user message [messageId=newest]:\nFix it  [doc](https://storage.example/o/d)\n"));
  EXPECT_THAT(fresh, HasSubstr("apps/shop.\n\nTicket records are loaded on demand. "));
  // Two line breaks and 35 characters of text make the 37, so the request to respond is the very
  // last thing in the prompt.
  EXPECT_EQ(fresh.substr(fresh.size() - 37), "\n\nRespond to the newest user message.");

  // A resumed thread already has its earlier context, so the handoff is left out and the history
  // gets a different heading.
  const std::string resumed = Prompt::mergedTurn(lease, false, kPromptStorageHost);
  EXPECT_THAT(resumed, Not(HasSubstr("Previous host handoff")));
  EXPECT_THAT(resumed, HasSubstr("\nAccepted updates missing from your provider conversation:\n"));
}

TEST(FoundationConversationPromptTest, GroupsRepliesAndFiltersByTicketTarget) {
  auto question = promptMessage(0, "Question");
  auto other = promptMessage(1, "Another question");
  auto answer = promptMessage(2, "Answer", "agent");
  // The blanks check that the reply id is trimmed before it is matched with a message.
  answer.inReplyToMessageId = " " + question.id + " ";
  auto ticketOnly = promptMessage(3, "About the ticket");
  ticketOnly.targetTicketId = "t1";
  // By sequence the answer would come last. As a reply it moves up to directly behind its
  // question, ahead of the other question.
  const auto ordered = Prompt::orderedHistory({answer, other, question});
  ASSERT_EQ(ordered.size(), 3u);
  EXPECT_EQ(ordered[0].id, question.id);
  EXPECT_EQ(ordered[1].id, answer.id);
  EXPECT_EQ(ordered[2].id, other.id);

  RivuProjectConversationTurnLease lease = promptLease();
  lease.history = {question, ticketOnly};
  // Without a ticket target, messages aimed at a ticket are left out. With one, the general
  // messages are left out instead.
  EXPECT_THAT(Prompt::acceptedContext(lease, false, kPromptStorageHost), Not(HasSubstr("About the ticket")));
  lease.targetTicketId = "t1";
  const std::string ticketContext = Prompt::acceptedContext(lease, false, kPromptStorageHost);
  EXPECT_THAT(ticketContext, HasSubstr("About the ticket"));
  EXPECT_THAT(ticketContext, Not(HasSubstr("Question")));
}

TEST(FoundationConversationPromptTest, CapsTicketReferences) {
  RivuProjectConversationTurnLease lease = promptLease();
  // The scoped ticket is the last of the 40 added, so finding it first below proves that it was
  // moved to the front.
  lease.targetTicketId = "t39";
  for (int i = 0; i < 40; ++i) {
    RivuProjectConversationTicketContext context;
    context.ticketId = "t" + std::to_string(i);
    context.code = "SHOP-" + std::to_string(i);
    context.title = std::string(200, 'T');
    context.description = std::string(3'500, 'd');
    context.updatedAtIso8601 = "2026-01-02T00:00:00Z";
    lease.ticketContexts.push_back(context);
  }
  const std::string section = Prompt::ticketContext(lease);
  // Equal positions mean that the complete record of t39 is also the first record. It shows the
  // title cut from 200 to 160 characters, the description cut from 3,500 to 3,000, and unset times
  // written as unknown.
  EXPECT_EQ(section.find("- id=t39; code=SHOP-39; state=planned; created=unknown; "
                         "updated=2026-01-02T00:00:00Z; completed=unknown; title=" +
                         std::string(160, 'T') + "\nDescription: " + std::string(3'000, 'd') + "\n"),
            section.find("- id="));
  const std::size_t written = promptCount(section, "- id=");
  // That is about 3,280 + 11 × 760 = 11,640 characters in total. The other 28 of the 40 tickets
  // are only counted.
  EXPECT_EQ(written, 12u);  // about 3,280 for the scoped ticket, then about 760 each
  EXPECT_THAT(section, HasSubstr("\n28 additional ticket records are omitted.\n"));
}

TEST(FoundationConversationPromptTest, WritesManifestsHandoffsAndAccess) {
  // A width of 0 suppresses the dimensions even though the height is set, a duration of 0 is still
  // printed, and an unknown retention falls back to ephemeralInput.
  RivuAttachment image{.id = "a1", .name = "shot.png", .kind = RivuAttachmentKind::image,
                       .width = 0, .height = 5, .durationMilliseconds = 0, .retention = "odd"};
  // The negative duration is dropped, both dimensions are positive and so printed, and the
  // retention is recognised after trimming.
  RivuAttachment video{.id = "a2", .name = "clip.mov", .kind = RivuAttachmentKind::video,
                       .width = 640, .height = 480, .durationMilliseconds = -1,
                       .retention = " durableEvidence "};
  EXPECT_EQ(Prompt::messageText({image, video}, "  Look  "),
            "Look\nAttached input manifests:\n- id=a1; shot.png (image, 0ms; ephemeralInput)\n"
            "- id=a2; clip.mov (video, 640\u00D7480; durableEvidence)");
  EXPECT_EQ(Prompt::messageText({}, "  Look  "), "Look");

  EXPECT_EQ(Prompt::handoff(std::nullopt),
            "Resume from the durable project transcript. No live provider thread was migrated.");
  EXPECT_EQ(Prompt::handoff(" Done. "),
            "Resume from the durable project transcript. The previous response ended with: Done.");
  // A cut never splits a surrogate pair.
  EXPECT_EQ(Prompt::bounded("a\U0001F600b", 2), "a");

  RivuProjectConversationTurnLease lease = promptLease();
  lease.attachments = {image, video};
  EXPECT_EQ(Prompt::attachmentAccessInstructions(lease), "");
  // A blank path counts as no path, so the video is left out of the instructions and only the
  // image is listed.
  lease.attachmentPaths = std::map<std::string, std::string>{{"a1", "/cache/a1.png"}, {"a2", " "}};
  EXPECT_EQ(Prompt::attachmentAccessInstructions(lease),
            "These verified files are ephemeral host input. Read them when useful, but never "
            "repeat their local paths to the user:\n- shot.png (image): /cache/a1.png");
}

TEST(FoundationConversationPromptTest, ImageSourcesAreOnlyPreparedFilesAndStorageAddresses) {
  test::TempDir cache;
  const std::filesystem::path store = cache.path() / "conversation-attachments";
  std::filesystem::create_directories(store);
  writeFileAtomically(store / "prepared.png", "png", ".writing");
  // A real file next to the allowed folder, so it is refused for its place and not because it is
  // missing.
  writeFileAtomically(cache.path() / "elsewhere.png", "png", ".writing");
  const AgentImageSourcePolicy policy{.trustedFolders = {store}, .downloadHost = "storage.example"};

  const auto imageWith = [](std::string id, std::string locator) {
    return RivuAttachment{.id = std::move(id), .name = "x.png", .kind = RivuAttachmentKind::image,
                          .transferLocator = std::move(locator)};
  };
  const std::string trusted = "https://storage.example/o/a.png";
  // Each entry takes one route. The first has an unusable locator but a prepared file, which is
  // used instead. The next four have neither a file in the allowed folder nor an address on the
  // download host and are dropped. The last is passed on as its remote address.
  const std::vector<RivuAttachment> attachments = {
      imageWith("prepared", "/etc/passwd"),
      imageWith("outside", "file:///etc/passwd"),
      imageWith("passwd", "/etc/passwd"),
      imageWith("loopback", "http://127.0.0.1:9/o/a.png"),
      imageWith("other-host", "https://elsewhere.example/o/a.png"),
      imageWith("storage", trusted),
  };
  const std::map<std::string, std::string> paths = {
      {"prepared", (store / "prepared.png").string()},
      {"outside", (cache.path() / "elsewhere.png").string()}};
  // Local files come back as canonical paths, which can differ from the temporary folder's own
  // spelling when that leads through a symbolic link.
  EXPECT_EQ(Prompt::imageSources("", attachments, paths, policy),
            (std::vector<std::string>{std::filesystem::canonical(store / "prepared.png").string(),
                                      trusted}));
  // Nothing usable among the attachments: the body's image links on the storage host.
  EXPECT_EQ(Prompt::imageSources("[shot.PNG ](https://storage.example/o/s.png) [notes](https://"
                                 "storage.example/o/n) [b.png](https://evil.example/o/b.png)",
                                 {imageWith("passwd", "/etc/passwd")}, {}, policy),
            std::vector<std::string>{"https://storage.example/o/s.png"});
}

TEST(FoundationConversationPromptTest, DeveloperInstructionsNameTheirTools) {
  const std::string gallery = Prompt::developerInstructions(true, true);
  const std::string sketch = Prompt::developerInstructions(false, true);
  const std::string project = Prompt::developerInstructions(false, false);
  // The gallery text has to introduce creating a sketch before updating one.
  EXPECT_LT(gallery.find("`trevix_sketch_create`"), gallery.find("`trevix_sketch_update`"));
  EXPECT_THAT(gallery, HasSubstr("`expected_revision`"));
  EXPECT_THAT(sketch, HasSubstr("`trevix_sketch_read`"));
  EXPECT_THAT(sketch, Not(HasSubstr("trevix_action")));
  // Tools, files and protocol values that the agent has to spell exactly. The backticks and quotes
  // are part of each match, so renaming one in the instructions fails here.
  for (const char* name : {"`trevix_rivu_delivery.json`", "`trevix_proposal_discard`",
                           "`trevix_rivu_previews.json`", "`TREVIX_PREVIEW_PORT`",
                           "\"ticket-owned-testflight-release-v1\"",
                           "[\"ticket-owned-cloud-functions-deployment-v1\"]",
                           "\"ticket-owned-project-configuration-v1\"", "`directive_message_id`",
                           "`ticketMergeAll`"}) {
    EXPECT_THAT(project, HasSubstr(name));
  }
  // The text must carry no blank space at either end.
  EXPECT_EQ(project, text::trim(project));
}

}  // namespace
}  // namespace trevix
