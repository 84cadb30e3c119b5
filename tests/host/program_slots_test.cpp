// Once the program composed an account's scope, every optional service slot of the launch view,
// the chat page, its session, the Work and Preview tabs' scopes and the usage section's scope is
// set; a slot the
// program leaves empty is listed with the reason (the issue that fills it), and a slot added to one
// of those structs fails here until it joins the table.

#include "program_window_fixture.h"

#include "chat/session/chat_session_binding.h"
#include "chat/views/chat_page_view.h"
#include "preferences/views/usage_scope.h"
#include "preview/views/right_panel_preview.h"
#include "shell/inspection/account_inspection.h"
#include "tickets/views/tickets_scope.h"

#include <QtCore/QUrl>

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace trevix {
namespace {

// Checks that the composed program fills the optional members of its view and scope structs. The
// test starts the window with Alice's project, fetches each struct from the running objects and
// hands it to slotsOf, which lets Clang's struct dump call a SlotDump once per piece of output.
// SlotDump reads the format strings instead of printing them and builds a map from dotted member
// name to set, empty or plain value. expectSlots then compares that map with a hand-written table
// in both directions, so an added, removed or emptied member fails by name.
template <typename T>
struct IsSharedPointer : std::false_type {};
// The match is on the exact type, so memberSet strips const and volatile before it asks.
template <typename T>
struct IsSharedPointer<std::shared_ptr<T>> : std::true_type {};
template <typename T>
struct IsWeakPointer : std::false_type {};
template <typename T>
struct IsWeakPointer<std::weak_ptr<T>> : std::true_type {};
template <typename T>
struct IsFunction : std::false_type {};
// T is the whole signature, such as void(int), so one specialization covers every std::function.
template <typename T>
struct IsFunction<std::function<T>> : std::true_type {};

// Whether the member at `member` holds something; none for a plain value (a flag, a text, a
// record), which is no service slot.
template <typename T>
std::optional<bool> memberSet(const T* member) {
  using Member = std::remove_cv_t<T>;
  if constexpr (IsSharedPointer<Member>::value || IsFunction<Member>::value) {
    return static_cast<bool>(*member);
  } else if constexpr (IsWeakPointer<Member>::value) {
    // A weak pointer counts as empty once its object is gone, so the dump has to be taken while
    // the window and its owners are alive.
    return !member->expired();
  } else if constexpr (std::is_same_v<Member, QUrl>) {
    return !member->isEmpty();
  } else {
    // A type without a branch above, a std::unique_ptr for instance, lands here too and fails if
    // the table lists it as a slot; give such a type its own branch.
    return std::nullopt;
  }
}

// The members of a struct by their dotted names (nested structs included), each with whether it
// is set, or none for a plain value. Clang's struct dump walks the members.
class SlotDump {
 public:
  template <typename... Args>
  void operator()(const char* format, Args... args) {
    const std::string_view line(format);
    // A member line carries at least indent, type and name, in that order. The branch is chosen at
    // compile time because setOf needs those three arguments and would not compile for the shorter
    // brace lines.
    if constexpr (sizeof...(Args) >= 3) {
      const std::vector<const char*> texts{textOf(args)...};
      const std::string name = texts[2];
      // A nested struct's line stops at "=" and its members follow in calls of their own. With
      // "preview" pushed here, the next member "view" is stored as "preview.view", until the
      // closing brace pops the name.
      if (line.ends_with("=")) {
        m_path.push_back(name);  // a nested struct follows
      } else if (line.find(" = ") != std::string_view::npos) {
        std::string full;
        for (const std::string& part : m_path) full += part + ".";
        slots[full + name] = setOf(line, args...);
      }
    } else if (line.find('}') != std::string_view::npos && !m_path.empty()) {
      m_path.pop_back();
    }
  }

  // By dotted name: true for a set slot, false for an empty one, no value for a member that is no
  // slot.
  std::map<std::string, std::optional<bool>> slots;

 private:
  // Turns each argument into text so that all fit one array; a number or an address becomes "",
  // which does no harm since only the third entry, the name, is read.
  template <typename T>
  static const char* textOf(T value) {
    if constexpr (std::is_convertible_v<T, const char*>) {
      return value;
    } else {
      return "";
    }
  }
  // A class member comes as its address ("*%p"), a pointer member as itself ("%p").
  template <typename First, typename Second, typename Third, typename... Rest>
  static std::optional<bool> setOf(std::string_view line, First, Second, Third, Rest... rest) {
    // Exactly one argument after the name, and a pointer, can be a slot. A bool or int member
    // fails this test and counts as a plain value.
    if constexpr (sizeof...(Rest) == 1 && (std::is_pointer_v<Rest> && ...)) {
      // This ending has to be tested first, because "*%p\n" also ends with "%p\n". In the other
      // order a class member's address, which is never null, would make every such member look
      // set.
      if (line.ends_with("*%p\n")) return (memberSet(rest), ...);
      if (line.ends_with("%p\n")) return ((rest != nullptr), ...);
    }
    return std::nullopt;
  }

  std::vector<std::string> m_path;
};

template <typename T>
std::map<std::string, std::optional<bool>> slotsOf(const T& value) {
  SlotDump dump;
  // The dump calls this very object, so the slots gathered during the walk are there to return
  // afterwards.
  __builtin_dump_struct(&value, dump);
  return dump.slots;
}

// One member of the table: a slot the program fills (no reason), a slot it leaves empty and
// why, or a plain value.
struct Slot {
  std::string name;
  std::string emptyBecause{};
  bool value = false;
};
// Marks a member as known but no service slot, so expectSlots asks only that it exists.
Slot value(std::string name) {
  return {.name = std::move(name), .value = true};
}

// Mismatches are reported without stopping, so one run names all of them for a struct.
void expectSlots(const std::string& owner, const std::map<std::string, std::optional<bool>>& dumped,
                 const std::vector<Slot>& table) {
  std::map<std::string, const Slot*> listed;
  // The pointers lead into the caller's table, which outlives this call. If a name is listed
  // twice, the later entry decides.
  for (const Slot& slot : table) listed[slot.name] = &slot;
  for (const auto& [name, set] : dumped) {
    const auto entry = listed.find(name);
    if (entry == listed.end()) {
      ADD_FAILURE() << owner << "." << name << " is not in the slot table";
      continue;
    }
    const Slot& slot = *entry->second;
    if (slot.value) continue;
    // This has to come before the checks below, which read *set and need a value there.
    if (!set) {
      ADD_FAILURE() << owner << "." << name << " is listed as a slot but holds a plain value";
    } else if (slot.emptyBecause.empty()) {
      EXPECT_TRUE(*set) << owner << "." << name << " is empty in the program";
    } else {
      // A reason demands that the slot is empty, so a reason that no longer holds fails as well.
      EXPECT_FALSE(*set) << owner << "." << name << " is set now: drop its reason ("
                         << slot.emptyBecause << ")";
    }
  }
  // The other direction: a renamed member fails twice, as missing from the table above under its
  // new name and as gone here under its old one.
  for (const Slot& slot : table) {
    EXPECT_TRUE(dumped.contains(slot.name)) << owner << "." << slot.name << " is gone";
  }
}

const std::string kPreviewResource = "the design resource page in the chat: issue 101";

class ProgramSlotsTest : public test::ProgramWindowTest {};

TEST_F(ProgramSlotsTest, EveryOptionalServiceSlotOfTheAccountsViewsIsSetOrSaysWhyNot) {
  // The order matters: this sets the account and project ids that showProject uses to start the
  // shell and select the project.
  aliceWithAPlannedTicket();
  showProject();
  // A fatal assertion inside showProject leaves only that helper, so the test checks for itself
  // before it uses the workspace.
  ASSERT_NE(workspace(), nullptr);

  expectSlots("LaunchView.workPane", slotsOf(launch->workPane()),
              {{"view"},
               {"makeScope"},
               {"activity"},
               {"previewActivity"},
               {"preview.view"},
               {"preview.makeScope"}});
  expectSlots("LaunchView.chatPane", slotsOf(launch->chatPane()), {{"view"}, {"makePage"}});
  expectSlots("LaunchView.projectsPane", slotsOf(launch->projectsPane()),
              {{"view"},
               {"dataNotice"},
               {"makeScope"},
               {"openNewProject"},
               {"openProjectSettings"},
               {"ensureProjectSource"}});
  expectSlots("LaunchView.usagePane", slotsOf(launch->usagePane()), {{"view"}, {"makeScope"}});
  expectSlots("LaunchView.agentSettingsPane", slotsOf(launch->agentSettingsPane()),
              {{"view"}, {"ticketWorkProfileRow"}, {"makeSection"}});
  expectSlots("LaunchView.inspectionSources", slotsOf(launch->inspectionSources()),
              {{"chat"}, {"preview"}});
  EXPECT_TRUE(launch->hasAppearance());

  // The cast gives null for a page of another type, and the assertion stops the test before the
  // page is used.
  auto* page = qobject_cast<ChatPageView*>(workspace()->chatPage());
  ASSERT_NE(page, nullptr);
  // The same member name can differ by struct: hasTicketChoices is a slot here, but a plain value
  // inside composerContext, which is why that one goes through value().
  expectSlots("ChatPageView", slotsOf(page->services()),
              {{"chat"},
               {"persistence"},
               {"composerController"},
               {"resolver"},
               {"clock"},
               {"log"},
               {"headerActions.toggleLeftPane"},
               {"headerActions.toggleRightPane"},
               {"headerActions.toggleTheme"},
               {"headerActions.exitTicketSelection"},
               {"headerActions.closePreviewResource", kPreviewResource},
               {"headerActions.showProjectSettings"},
               {"headerActions.showTicketSettings"},
               {"headerActions.leaveSketches"},
               {"headerActions.retrySketchSave"},
               {"headerActions.toggleSketchArchive"},
               {"openNewProject"},
               {"projectFailureNotice"},
               {"aiModeButton"},
               {"projectMarkView"},
               {"projectMark"},
               {"hostPresence"},
               {"hostPresenceChanges"},
               {"darkTheme"},
               {"showsWork"},
               {"hasTicketChoices"},
               {"selectionChanges"},
               {"ticketHistory.view"},
               {"ticketHistory.makeSnapshot"},
               {"ticketHistory.usageFooterView"},
               {"ticketHistory.usageFooter"},
               {"cameras"},
               value("composerContext.ticket"),
               value("composerContext.hasTicketChoices"),
               value("composerContext.sketchWorkspaceOpen"),
               value("composerContext.sketchAdapterPresent"),
               value("composerContext.sketchCanAttach"),
               value("composerContext.performanceKey"),
               {"composerContext.settings"},
               {"composerContext.createSketch"},
               {"composerContext.toggleSketchWorkspace"},
               {"composerContext.toggleTicketSelection"},
               {"composerContext.attachSketch"},
               {"composerContext.openSettings"},
               {"sketches"},
               {"openLink"},
               {"imageUrl"},
               {"memoryImages"},
               {"evidenceImages"},
               {"backendUnavailableView"},
               {"backendUnavailableCard"},
               {"workDefaultsGuard"},
               {"photoDialog"},
               {"recoverProjectSource"},
               {"showTicketSettings"}});

  ASSERT_NE(page->session(), nullptr);
  expectSlots("ChatSessionBinding", slotsOf(page->session()->services()),
              {{"persistence"},
               {"photoPicker"},
               {"surfaces.prepareWorkPolicy"},
               {"surfaces.renderSketch"},
               {"view.rebuild"},
               {"view.afterFrame"},
               {"view.dismissKeyboard"},
               {"log"}});

  auto* usage = qobject_cast<UsageScope*>(workspace()->usageScope());
  ASSERT_NE(usage, nullptr);
  expectSlots("UsageScope", slotsOf(usage->dependencies()),
              {{"agents"}, {"capacitySource"}, {"clock"}});

  auto* preview = qobject_cast<RightPanelPreview*>(workspace()->previewScope());
  ASSERT_NE(preview, nullptr);
  // copyText carries a reason, so the test fails as soon as the program sets it, until the reason
  // is taken out of this table.
  expectSlots("RightPanelPreview", slotsOf(preview->sources()),
              {{"clock"},
               {"resolver"},
               {"log"},
               value("applicationStates"),
               {"nativeBrowserAvailable"},
               {"channels"},
               {"prepareLink"},
               {"phases"},
               {"reportFailure"},
               {"sendMainChatMessage"},
               {"createLink"},
               {"stopLink"},
               {"copyText", "the system clipboard takes the copied link"},
               {"projectAccent"},
               {"autoUpdatesPreviews"},
               {"preferences"}});

  auto* tickets = qobject_cast<TicketsScope*>(workspace()->workScope());
  ASSERT_NE(tickets, nullptr);
  expectSlots("TicketsScope", slotsOf(tickets->dependencies()),
              {{"tickets"},
               {"navigation"},
               {"usage"},
               {"usageChanges"},
               {"settings"},
               {"settingsLabel"},
               {"backendInUse"},
               {"ticketOpener"},
               {"workDefaultsGuard"},
               {"sourceWorkGate"},
               {"openUrl"},
               {"clock"},
               {"log"},
               {"resolver"}});
}

}  // namespace
}  // namespace trevix
