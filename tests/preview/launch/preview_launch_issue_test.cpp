// What a failed opening of a project's Preview is sorted into, the attempt id that names one
// failure of one project at one revision, the Preview tab's activity and the preview resource
// selection.

#include "base/crypto.h"
#include "base/error.h"
#include "preview/adapters/runtime_adapter_exception.h"
#include "preview/launch/preview_activity.h"
#include "preview/launch/preview_launch_issue_resolver.h"
#include "preview/launch/preview_resource_provider_impl.h"

#include <gtest/gtest.h>

#include <string>

namespace trevix {
namespace preview_launch_issue_test {

using Issue = PreviewLaunchIssue;

TEST(PreviewLaunchIssueTest, FailuresSortIntoTheIssueAUserCanActOn) {
  struct Case {
    // The opening's error as the caller caught it; the resolver is handed the exception itself,
    // not a code taken out of it.
    std::exception_ptr error;
    Issue issue;
    // Empty where the failure has no code of its own to keep for the guidance.
    std::optional<std::string> code;
  };
  const auto runtime = [](const char* code) {
    return std::make_exception_ptr(RuntimeAdapterException(code, "It failed."));
  };
  // The code decides the issue even between two timeouts: preparing is preparationFailed,
  // readiness is launchFailed. An unknown runtime code falls back to hostUnavailable but is still
  // kept. A plain Error keeps no code of its own: format_error becomes
  // preview_configuration_invalid, and invalid_state leaves none.
  const Case cases[] = {
      {runtime("preview_surface_missing"), Issue::setupRequired, "preview_surface_missing"},
      {runtime("web_viewport_invalid"), Issue::setupRequired, "web_viewport_invalid"},
      {runtime("web_prepare_timeout"), Issue::preparationFailed, "web_prepare_timeout"},
      {runtime("web_readiness_timeout"), Issue::launchFailed, "web_readiness_timeout"},
      {runtime("flutter_web_compile_failed"), Issue::launchFailed, "flutter_web_compile_failed"},
      {runtime("preview_host_unavailable"), Issue::hostUnavailable, "preview_host_unavailable"},
      {runtime("something_new"), Issue::hostUnavailable, "something_new"},
      {std::make_exception_ptr(Error("format_error", "Preview surface id is invalid.")),
       Issue::setupRequired, "preview_configuration_invalid"},
      {std::make_exception_ptr(Error("invalid_state", "Nope.")), Issue::hostUnavailable,
       std::nullopt},
      {std::make_exception_ptr(std::runtime_error("boom")), Issue::hostUnavailable, std::nullopt},
  };
  for (const Case& each : cases) {
    const PreviewLaunchFailure failure = PreviewLaunchIssueResolver::failure(each.error);
    SCOPED_TRACE(each.code.value_or("none"));
    EXPECT_EQ(failure.issue, each.issue);
    // resolve() and failure() have to agree on the issue, since callers may use either.
    EXPECT_EQ(PreviewLaunchIssueResolver::resolve(each.error), each.issue);
    EXPECT_EQ(failure.failureCode, each.code);
  }
  // The adapter's message passes through unchanged.
  EXPECT_EQ(PreviewLaunchIssueResolver::failure(runtime("web_prepare_failed")).message,
            "It failed.");
}

TEST(PreviewLaunchIssueTest, TheAttemptIdDigestsTheFailureOfOneProjectAtOneRevision) {
  // With just an issue set, the digest has to fill the missing parts with fixed words.
  const PreviewLaunchFailure bare{.issue = Issue::launchFailed};
  // The digested fields are joined by NUL characters, added as single chars because a NUL inside a
  // string literal would end it early. "launchFailed" stands twice: the issue's name also fills
  // the place of the missing code. Changing a word or the order here gives failures already
  // recorded a new id.
  const std::string text = std::string("P") + '\0' + "launchFailed" + '\0' + "launchFailed" +
                           '\0' + "no-failure-message" + '\0' + "no-surface" + '\0' +
                           "unknown-revision";
  EXPECT_EQ(PreviewLaunchIssueResolver::attemptId("P", bare, std::nullopt),
            "preview-" + sha256Hex(text));
  const PreviewLaunchFailure full{.issue = Issue::setupRequired,
                                  .failureCode = " preview_surface_missing ",
                                  .message = "The project does not declare a browser Preview."};
  // Parentheses matter: this is forty times 'a', while braces would make a string of two
  // characters.
  const std::string revision(40, 'a');
  // Blanks around the revision are dropped before digesting, so both spellings name one attempt.
  EXPECT_EQ(PreviewLaunchIssueResolver::attemptId("P", full, " " + revision),
            PreviewLaunchIssueResolver::attemptId("P", full, revision));
  // The same failure at another revision is a new attempt.
  EXPECT_NE(PreviewLaunchIssueResolver::attemptId("P", full, revision),
            PreviewLaunchIssueResolver::attemptId("P", full, std::string(40, 'b')));
}

TEST(PreviewActivityTest, TheSignatureChangesWithTheSelectedProjectsCompletion) {
  // Without a project both keys are still written, as null.
  EXPECT_EQ(PreviewActivity::signature(std::nullopt),
            R"({"projectId":null,"completedAtIso8601":null})");
  RivuProject project;
  project.id = "P";
  project.completedAtIso8601 = "2026-03-01T10:00:00.000Z";
  const std::string first = PreviewActivity::signature(project);
  EXPECT_EQ(first, R"({"projectId":"P","completedAtIso8601":"2026-03-01T10:00:00.000Z"})");
  // A rename leaves the signature alone, while a later completion of the same project changes it.
  project.name = "Renamed";
  EXPECT_EQ(PreviewActivity::signature(project), first);
  project.completedAtIso8601 = "2026-03-01T11:00:00.000Z";
  EXPECT_NE(PreviewActivity::signature(project), first);
}

class PageResource final : public PreviewResource {
 public:
  std::string hostLabel() const override { return "example.com"; }
};

TEST(PreviewResourceProviderTest, SelectingTheCurrentResourceAgainNotifiesNobody) {
  PreviewResourceProviderImpl resources;
  int notified = 0;
  // The listener holds a reference to `notified`, which is destroyed before `resources`; dispose()
  // at the end runs while both still exist.
  resources.addListener([&notified] { ++notified; });
  EXPECT_EQ(resources.selected(), nullptr);
  const auto page = std::make_shared<const PageResource>();
  resources.select(page);
  resources.select(page);
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(resources.selected(), page);
  // Clearing counts as one change and clearing again as none, so the total goes from 1 to 2.
  resources.select(nullptr);
  resources.select(nullptr);
  EXPECT_EQ(notified, 2);
  resources.dispose();
}

}  // namespace preview_launch_issue_test
}  // namespace trevix
