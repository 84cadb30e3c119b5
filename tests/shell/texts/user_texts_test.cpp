/*
 * Guards the catalogue of user-visible texts as a whole and by sample. The first two tests walk
 * allTextEnumerations() to check the number of values, unique names and complete texts, so a newly
 * listed enumeration is covered by them without further code. The other two resolve chosen keys
 * and compare the exact wording, with and without parameters.
 */
#include "shell/texts/user_texts.h"

#include "base/text.h"
#include "quilm/text/string_resolver_scope.h"
#include "shell/shell_test_support.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace trevix {
namespace {

using test::shown;

// The two maps are compared whole, so adding or removing an enumeration, or a value in one, fails
// here until the table is changed with it. A count alone does not notice a renamed value, because
// value names are not part of the table.
TEST(UserTextsTest, TheCatalogueHoldsEveryEnumerationWithItsValues) {
  const std::map<std::string, std::size_t> expected = {
      {"AgentReserveString", 2},
      {"AppString", 54},
      {"AuthCreationEmphasisString", 1},
      {"AuthCreationString", 1},
      {"AuthParallelEmphasisString", 1},
      {"AuthShowcaseString", 3},
      {"AuthTicketDetailString", 2},
      {"AuthTicketPlannedString", 1},
      {"AuthTicketQueuedString", 1},
      {"AuthTicketTaskString", 21},
      {"AuthTicketsCaptionString", 2},
      {"AuthTicketsString", 1},
      {"AuthenticationString", 15},
      {"ChatImageLightboxString", 6},
      {"ChatString", 47},
      {"ComposerString", 20},
      {"ConversationControlString", 11},
      {"FailureString", 27},
      {"FoundationString", 21},
      {"HostConnectionString", 7},
      {"HostDiscoveryString", 1},
      {"HostFolderString", 13},
      {"HostSettingsString", 1},
      {"HostString", 9},
      {"MessageExpansionString", 2},
      {"MessageHostString", 1},
      {"ModalString", 88},
      {"PanelPreviewString", 11},
      {"PlanProposalString", 20},
      {"PreviewAccessString", 1},
      {"PreviewBrowserString", 4},
      {"PreviewDestinationString", 3},
      {"PreviewLaunchString", 5},
      {"PreviewLinkString", 4},
      {"PreviewLoadingString", 10},
      {"PreviewStartupString", 21},
      {"PreviewString", 8},
      {"ProjectFolderString", 2},
      {"RepositoryWorkspaceString", 2},
      {"SettingsString", 55},
      {"SignOutString", 3},
      {"SketchCreationString", 4},
      {"SourceSetupString", 1},
      {"StartupFailureString", 2},
      {"TicketDeliveryString", 3},
      {"TicketIterationString", 7},
      {"TicketProviderChangeString", 4},
      {"TicketRecoveryString", 5},
      {"TicketStartString", 3},
      {"TicketStatusString", 3},
      {"UsageAvailabilityString", 2},
      {"UsageLabel", 22},
      {"UsageString", 5},
      {"WorkEmptyStateString", 2},
      {"WorkspaceString", 4},
  };
  std::map<std::string, std::size_t> actual;
  for (const TextEnumeration* enumeration : allTextEnumerations()) {
    actual[std::string(enumeration->name)] = enumeration->values.size();
    // A fresh set for each enumeration means that two enumerations may use the same value name,
    // but one may not list it twice. The set holds views, so the names they point at have to
    // outlive it.
    std::set<std::string_view> names;
    for (const TextKey& key : enumeration->values) {
      // insert() reports false in `second` when the name was already there, which is how a
      // duplicate is found.
      EXPECT_TRUE(names.insert(key.name()).second) << key.toString() << " is listed twice";
    }
  }
  EXPECT_EQ(actual, expected);
}

// Every placeholder filled with a sample: nothing may stay unfilled, and nothing comes out empty.
TEST(UserTextsTest, EveryValueResolvesToACompleteText) {
  // Group 1 captures the name without its braces. The pattern accepts ASCII letters alone, so
  // placeholder names in the templates have to keep to letters to be filled and checked here.
  const text::Regex placeholder(R"(\{([A-Za-z]+)\})");
  for (const TextEnumeration* enumeration : allTextEnumerations()) {
    for (const TextKey& key : enumeration->values) {
      StringParams params;
      for (const auto& match : placeholder.allMatches(key.templateText())) {
        // The group is not optional in the pattern, so each match has it and it can be
        // dereferenced. The filler has no braces, so it cannot be mistaken for a leftover
        // placeholder in the search below.
        params.set(*match.groups[1], "sample");
      }
      const std::string text = shown(StringValue::localized(key, params));
      EXPECT_FALSE(text::isBlank(text)) << key.toString();
      // The same pattern that collected the names is run over the result. A match means that a
      // placeholder survived although a value was supplied for it.
      EXPECT_FALSE(placeholder.search(text)) << key.toString() << ": " << text;
    }
  }
}

// Pins both halves of a key: its "Enumeration.value" name and the text it shows. Some texts are
// just the words of the name, as returnToProjectChat gives "Return to project chat", while others
// differ, as upNext gives "Queued". The value delete_ needs its underscore because delete is a C++
// keyword, yet its key name is "ModalString.delete".
TEST(UserTextsTest, ValuesReadAsTheirTemplateOrTheirNamesWords) {
  const struct {
    const TextKey& key;
    std::string name;
    std::string text;
  } cases[] = {
      {textRef(AppString::returnToProjectChat), "AppString.returnToProjectChat",
       "Return to project chat"},
      {textRef(AppString::work), "AppString.work", "Work"},
      {textRef(AppString::upNext), "AppString.upNext", "Queued"},
      {textRef(AppString::statusNeedsHuman), "AppString.statusNeedsHuman", "Recovering"},
      {textRef(ChatString::openProjects), "ChatString.openProjects", "Open projects"},
      {textRef(ModalString::performance), "ModalString.performance", "AI Mode"},
      {textRef(ModalString::delete_), "ModalString.delete", "Delete"},
      {textRef(SettingsString::projectSortName), "SettingsString.projectSortName", "Name"},
      {textRef(SettingsString::ticketWorkProfileModelsFailed),
       "SettingsString.ticketWorkProfileModelsFailed",
       "Trevix could not load this provider’s available models. It will keep trying in the "
       "background."},
      {textRef(TicketStatusString::done), "TicketStatusString.done", "Done"},
      {textRef(TicketStatusString::paused), "TicketStatusString.paused", "Paused"},
      {textRef(TicketStatusString::error), "TicketStatusString.error", "Error"},
      {textRef(FailureString::unknown), "FailureString.unknown",
       "Something went wrong. Please try again. If it keeps happening, contact support."},
      {textRef(AuthenticationString::invalidCode), "AuthenticationString.invalidCode",
       "Enter the six-digit code from your email."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.key.toString(), c.name);
    EXPECT_EQ(shown(StringValue::localized(c.key)), c.text) << c.name;
  }
}

TEST(UserTextsTest, VerbatimEnumerationsIgnoreTheirParameters) {
  // The parameters are named after the two values resolved with them, so a lookup that took a
  // value's name for a placeholder would show "Other" or "x" instead of the fixed text.
  const StringParams params{{"title", "Other"}, {"choosing", "x"}};
  EXPECT_EQ(shown(localized(HostSettingsString::title, params)), "This Device");
  EXPECT_EQ(shown(localized(ProjectFolderString::choosing, params)), "Choosing folder…");
  // Outside the application frame the fallback resolver shows keys all the same.
  EXPECT_EQ(localized(ProjectFolderString::loading).resolve(StringResolverScope::of(nullptr)),
            "Loading saved folder…");
}

}  // namespace
}  // namespace trevix
