/*
 * Checks the functions that turn the state of a hosts provider into view state for an entry page,
 * a settings page and a connection sheet. Each test sets fields on a fake provider, calls the
 * function and compares what comes back. The result is a snapshot, so after a change to the fake
 * the tests call the function again. Texts are resolved to plain strings before they are compared.
 */
#include "shell/hosts/host_screens.h"

#include "base/error.h"
#include "shell/texts/actionable_error_text.h"
#include "shell/texts/app_string_resolver.h"
#include "support/fake_hosts_provider.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace trevix {
namespace {

using test::FakeHostsProvider;

// A missing text becomes a visible marker, so it can't be confused with a text that resolves to an
// empty string, and the tables can check both cases with one comparison.
std::string hostScreenText(const std::optional<StringValue>& value) {
  return value ? value->resolve(AppStringResolver()) : std::string("<none>");
}

TEST(HostScreens, EntryPageFollowsTheProvider) {
  const std::exception_ptr offline =
      std::make_exception_ptr(Error("unavailable", "The backend is away."));
  // Each case changes only what differs from the fake's defaults. The page is shown whenever a
  // choice is needed; loading, saving or disposal turns off the roles without hiding it, and a
  // failure alone leaves them usable.
  const struct {
    const char* name;
    std::function<void(FakeHostsProvider&)> given;
    bool shown, loading, enabled;
    bool initializationFailure, modeFailure;
  } cases[] = {
      {"a made choice hides the page", [](FakeHostsProvider&) {}, false, false, true, false, false},
      {"asks for a choice", [](FakeHostsProvider& h) { h.choiceNeeded = true; }, true, false, true,
       false, false},
      {"loading disables the roles",
       [](FakeHostsProvider& h) {
         h.choiceNeeded = true;
         h.loading = true;
       },
       true, true, false, false, false},
      {"saving the chosen mode disables the roles",
       [](FakeHostsProvider& h) {
         h.choiceNeeded = true;
         h.savingMode = true;
       },
       true, false, false, false, false},
      {"a disposed provider disables the roles",
       [](FakeHostsProvider& h) {
         h.choiceNeeded = true;
         // Disposal leaves choiceNeeded set, so the page stays visible, but a disposed provider
         // can no longer take a choice.
         h.dispose();
       },
       true, false, false, false, false},
      {"both failures, each with its text",
       [offline](FakeHostsProvider& h) {
         h.choiceNeeded = true;
         h.initialization = offline;
         h.mode = offline;
       },
       true, false, true, true, true},
  };
  // The expected text comes from the same error formatter, so the cases fix which error is shown
  // and where, not how it is worded.
  const std::string readable = ActionableErrorText::readable(offline).resolve(AppStringResolver());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh provider for each case keeps the fields set by one case out of the next.
    FakeHostsProvider hosts;
    c.given(hosts);
    const HostEntryPageState page = hostEntryPageOf(hosts);
    EXPECT_EQ(page.shown, c.shown);
    EXPECT_EQ(page.loading, c.loading);
    EXPECT_EQ(page.enabled, c.enabled);
    EXPECT_EQ(hostScreenText(page.initializationFailure),
              c.initializationFailure ? readable : "<none>");
    EXPECT_EQ(hostScreenText(page.modeFailure), c.modeFailure ? readable : "<none>");
  }
}

TEST(HostScreens, HostSettingsShowTheModeAndTheConnectionWhenTheyApply) {
  const RivuHostIdentity studio = FakeHostsProvider::host("studio", "Studio");
  const std::exception_ptr offline =
      std::make_exception_ptr(Error("unavailable", "The backend is away."));
  // The connection part is hidden while the machine hosts, changes mode or loads. A host counts as
  // unavailable only if one is selected and not connected: with nothing selected, as in the last
  // case, the flag stays false and the name falls back to "No host connected".
  const struct {
    const char* name;
    std::function<void(FakeHostsProvider&)> given;
    bool canHost, busy, showConnection, unavailable;
    std::string hostName;
    bool failure;
  } cases[] = {
      {"hosting: only the mode control", [](FakeHostsProvider& h) { h.hosting = true; }, true,
       false, false, false, "No host connected", false},
      {"switching to client: no connection part until done",
       [](FakeHostsProvider& h) { h.changingMode = true; }, true, true, false, false,
       "No host connected", false},
      {"still loading counts as busy", [](FakeHostsProvider& h) { h.loading = true; }, true, true,
       false, false, "No host connected", false},
      {"a stored host that is offline",
       [studio](FakeHostsProvider& h) {
         // The selected host is set but connected is not. That difference alone makes the host
         // unavailable, and its name is still shown.
         h.selectedId = studio.id;
         h.selected = studio;
       },
       true, false, true, true, "Studio", false},
      {"a connected host",
       [studio](FakeHostsProvider& h) {
         h.selectedId = studio.id;
         h.selected = studio;
         h.connected = studio;
       },
       true, false, true, false, "Studio", false},
      {"a machine that cannot host, with a failed initialisation",
       [offline](FakeHostsProvider& h) {
         // A machine that cannot host can still be a client, so the connection part stays, next to
         // the initialisation failure.
         h.hostable = false;
         h.initialization = offline;
       },
       false, false, true, false, "No host connected", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHostsProvider hosts;
    c.given(hosts);
    const HostSettingsState settings = hostSettingsOf(hosts);
    EXPECT_EQ(settings.canHost, c.canHost);
    EXPECT_EQ(settings.busy, c.busy);
    EXPECT_EQ(settings.showConnection, c.showConnection);
    EXPECT_EQ(settings.selectedHostUnavailable, c.unavailable);
    EXPECT_EQ(settings.selectedHostName.resolve(AppStringResolver()), c.hostName);
    EXPECT_EQ(settings.failure.has_value(), c.failure);
  }

  // The mode failure goes before the initialisation's, inside the mode sentence.
  FakeHostsProvider failing;
  failing.initialization = std::make_exception_ptr(Error("permission-denied", "No."));
  // The two errors carry different texts, so the full comparison below fails if the
  // initialisation's "No." is chosen or added.
  failing.mode = offline;
#ifdef __APPLE__
  // The sentence names the device by platform, so the expected text has to follow the platform the
  // test is built for.
  const std::string thisDevice = "this Mac";
#else
  const std::string thisDevice = "this computer";
#endif
  EXPECT_EQ(hostScreenText(hostSettingsOf(failing).failure),
            "Could not change " + thisDevice + "’s mode. " +
                ActionableErrorText::readable(offline).resolve(AppStringResolver()));
}

TEST(HostScreens, ConnectionSheetListsOtherHostsAndWhatCanBeChosen) {
  FakeHostsProvider hosts;
  hosts.others = {FakeHostsProvider::host("studio", "Studio"),
                  FakeHostsProvider::host("attic", "Attic")};
  hosts.available = {FakeHostsProvider::host("studio", "Studio")};
  // Studio is available but not selected, and Attic is selected but not available, so the two rows
  // prove that the flags are worked out separately.
  hosts.selectedId = "attic";

  HostConnectionSheetState sheet = hostConnectionSheetOf(hosts);
  ASSERT_EQ(sheet.rows.size(), 2U);
  // Rows come in the order of the provider's list; sorting by name would put Attic first.
  EXPECT_EQ(sheet.rows[0].name, "Studio");
  EXPECT_TRUE(sheet.rows[0].available);
  EXPECT_TRUE(sheet.rows[0].enabled);
  EXPECT_FALSE(sheet.rows[0].selected);
  // An offline host is listed, selected when it is the stored one, never choosable.
  EXPECT_FALSE(sheet.rows[1].available);
  EXPECT_FALSE(sheet.rows[1].enabled);
  EXPECT_TRUE(sheet.rows[1].selected);
  EXPECT_FALSE(sheet.showNone);
  EXPECT_FALSE(sheet.failure);

  // While one selection runs, no host can be chosen.
  hosts.selecting = true;
  // Row 0 was enabled above with the same hosts, so only the running selection can have turned it
  // off.
  EXPECT_FALSE(hostConnectionSheetOf(hosts).rows[0].enabled);

  // Nothing available: "No host connected"; the discovery failure goes before availability's.
  hosts.available.clear();
  hosts.availability = std::make_exception_ptr(Error("permission-denied", "No."));
  hosts.discovery = std::make_exception_ptr(Error("unavailable", "Away."));
  // A failed save is reported through its own flag and does not compete for the failure text,
  // which comes from discovery or availability.
  hosts.connection = std::make_exception_ptr(Error("unavailable", "Not saved."));
  sheet = hostConnectionSheetOf(hosts);
  EXPECT_TRUE(sheet.showNone);
  EXPECT_TRUE(sheet.saveFailed);
  EXPECT_EQ(hostScreenText(sheet.failure),
            ActionableErrorText::readable(hosts.discovery).resolve(AppStringResolver()));
  // A null exception pointer means no failure, so the availability error, set all along, now shows
  // through.
  hosts.discovery = nullptr;
  EXPECT_EQ(hostScreenText(hostConnectionSheetOf(hosts).failure),
            ActionableErrorText::readable(hosts.availability).resolve(AppStringResolver()));
}

}  // namespace
}  // namespace trevix
