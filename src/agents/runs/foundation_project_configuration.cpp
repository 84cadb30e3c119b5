/*
 * Changes a project's stored source root, or the code folder attached for its repository, on a
 * request decoded from loosely typed arguments. Decoding normalizes the source root and refuses
 * incomplete requests; apply then settles whether the named project may be touched and picks one
 * of two paths. Both paths return early when the present value already matches, check the target
 * before writing, and read the value back afterwards, throwing if it differs. A result can be
 * rendered as a map or an audit sentence, while a failed request is worded from its raw arguments
 * and its error.
 */
#include "agents/runs/foundation_project_configuration.h"

#include "agents/runs/foundation_run_failure.h"
#include "agents/runs/foundation_run_text.h"
#include "base/error.h"
#include "base/text.h"
#include "gateway/foundation/rivu_foundation_gateway.h"
#include "gateway/source/rivu_repository_attachments_impl.h"
#include "platform/git/rivu_git_command_builder.h"
#include "platform/process/rivu_platform_command.h"
#include "platform/process/rivu_platform_command_runner.h"
#include "platform/rivu_platform_foundation_exception.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <utility>
#include <vector>

namespace trevix {

namespace {

using Operation = FoundationProjectConfigurationOperation;
using Fixed = FoundationRunText::Fixed;

// Counted in UTF-16 units; the ellipsis added after a cut comes on top of it.
constexpr std::size_t kRejectionReasonLimit = 600;

// A missing key, a null and a blank string all come back as empty text, so callers need one
// emptiness test. Values that are not strings are returned as their JSON text: the number 42 gives
// "42".
std::string configurationText(const Value& map, const char* key) {
  const auto found = map.find(key);
  if (found == map.end() || found->is_null()) return {};
  return found->is_string() ? text::trim(found->get<std::string>()) : text::trim(found->dump());
}

// These are the same two spellings that fromMap accepts, so a result's operation can be fed back
// as an argument.
std::string operationName(Operation operation) {
  return operation == Operation::sourceRoot ? "sourceRoot" : "rivuFolder";
}

// The system's own folders: a code folder is never one of them nor inside one.
bool isSystemFolder(const std::filesystem::path& folder) {
  // The match is on whole path segments, so "/lib32" and "/lib64" need their own entries beside
  // "/lib".
  static constexpr std::string_view kSystemRoots[] = {
      "/bin", "/boot", "/dev", "/etc", "/lib", "/lib32", "/lib64", "/proc", "/root", "/run",
      "/sbin", "/sys", "/usr", "/var", "/System", "/Library", "/private", "/Applications"};
  // Normalizing is lexical: "/usr/../etc" becomes "/etc", but links are not resolved. The slash
  // added to each root below makes "/usr/local" match "/usr" while "/usrdata" does not.
  const std::string text = folder.lexically_normal().string();
  return std::any_of(std::begin(kSystemRoots), std::end(kSystemRoots), [&](std::string_view root) {
    return text == root || text.starts_with(std::string(root) + "/");
  });
}

// The root commits of a checkout's history (none when git cannot read it). Hooks and file-system
// monitors are off: the folder is the worker's choice.
QCoro::Task<std::set<std::string>> rootCommits(std::shared_ptr<RivuPlatformCommandRunner> runner,
                                               std::string folder) {
  // The "-c" settings must stand before the subcommand to take effect. "--all" walks the history
  // from all refs, not just the checked-out branch, and "--max-parents=0" keeps only commits
  // without parents; there can be several when histories were merged.
  std::vector<std::string> arguments{"-c", "core.hooksPath=/dev/null", "-c",
                                     "core.fsmonitor=false", "-C", folder, "rev-list",
                                     "--max-parents=0", "--all"};
  RivuGitCommandBuilder::Environment environment = RivuGitCommandBuilder::promptFreeEnvironment();
  // Keeps git from taking optional locks, so inspecting the folder does not disturb other git work
  // in it.
  environment["GIT_OPTIONAL_LOCKS"] = "0";
  // Git exits with 128 on fatal errors such as a folder that is no repository. Accepting that code
  // lets the case come back as a result, which is turned into an empty set below.
  RivuPlatformCommand command(
      "inspect-code-folder-history", RivuGitCommandBuilder::kGitExecutable, std::move(arguments),
      RivuPlatformCommand::Settings().withAcceptedExitCodes({0, 128}).withEnvironment(
          std::move(environment)));
  const RivuPlatformCommandResult result = co_await runner->run(std::move(command));
  std::set<std::string> roots;
  if (result.exitCode != 0) co_return roots;
  for (std::string& line : text::split(result.standardOutput, '\n', text::EmptyParts::drop)) {
    roots.insert(text::trim(line));
  }
  co_return roots;
}

// Tells whether the ticket text mentions a project. The id must appear exactly, including case;
// the name is compared in lower case and must stand as a whole word. An empty id or name matches
// nothing.
bool namesProject(const std::string& ticketText, const std::string& projectId,
                  const std::string& name) {
  if (!projectId.empty() && ticketText.find(projectId) != std::string::npos) return true;
  if (name.empty()) return false;
  const std::string haystack = text::toLower(ticketText);
  const std::string needle = text::toLower(name);
  // A hit inside a longer word does not end the search. For the name "App" in "apple app", the hit
  // at 0 is followed by "l" and is passed over; the one at 6 has a space before it and the end of
  // the text after it, so it counts.
  for (std::size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + 1)) {
    const auto wordCharacter = [](char c) {
      // The cast is needed because isalnum is undefined for negative char values, which bytes of
      // non-ASCII text can be.
      return std::isalnum(static_cast<unsigned char>(c)) != 0;
    };
    const bool before = at > 0 && wordCharacter(haystack[at - 1]);
    const std::size_t end = at + needle.size();
    const bool after = end < haystack.size() && wordCharacter(haystack[end]);
    if (!before && !after) return true;
  }
  return false;
}

}  // namespace

// Brings a source root into the one form used for comparing and storing: relative, forward
// slashes, no empty segments. "lib\app/" and "lib//app" both become "lib/app". Throws a format
// error for anything that is not a path inside the repository.
std::string FoundationProjectConfigurationRequest::normalizedSourceRoot(std::string_view root) {
  std::string trimmed = text::trim(root);
  std::replace(trimmed.begin(), trimmed.end(), '\\', '/');
  const std::vector<std::string> segments = text::split(trimmed, '/', text::EmptyParts::drop);
  // The leading slash is tested on the trimmed text because splitting drops empty segments and
  // would turn "/etc" into "etc". A "." is accepted only as the sole segment, so "./lib" is
  // refused. The length limit applies before repeated slashes are dropped.
  const bool inside =
      !trimmed.empty() && text::utf16Length(trimmed) <= kMaximumSourceRootLength &&
      !trimmed.starts_with("/") && !segments.empty() &&
      std::none_of(segments.begin(), segments.end(),
                   [](const std::string& s) { return s == ".." || s == ".git"; }) &&
      (segments.size() == 1 ||
       std::none_of(segments.begin(), segments.end(), [](const std::string& s) { return s == "."; }));
  if (!inside) throw Error("format_error", FoundationRunText::fixed(Fixed::sourceRootOutside));
  // Reached for "." and also for "./", whose empty last segment was dropped; both mean the
  // repository root.
  if (segments.size() == 1 && segments.front() == ".") return ".";
  std::string joined;
  for (const std::string& segment : segments) joined += (joined.empty() ? "" : "/") + segment;
  return joined;
}

// Decodes and checks a request without touching any store. Without a project_id the default
// project is taken. A source_root is normalized whenever one is given, so a bad one fails a
// rivuFolder request too; the checkout path is only trimmed here and is inspected when the change
// is applied.
FoundationProjectConfigurationRequest FoundationProjectConfigurationRequest::fromMap(
    const Value& arguments, const std::string& defaultProjectId) {
  const std::string operation = configurationText(arguments, "operation");
  if (operation != "sourceRoot" && operation != "rivuFolder") {
    throw Error("format_error", FoundationRunText::fixed(Fixed::configurationOperationRefusal));
  }
  const std::string projectId = configurationText(arguments, "project_id");
  const std::string sourceRoot = configurationText(arguments, "source_root");
  const std::string checkoutPath = configurationText(arguments, "checkout_path");
  // Tested before normalizing, so that a missing value gets its own message instead of the one for
  // a path outside the repository.
  if (operation == "sourceRoot" && sourceRoot.empty()) {
    throw Error("format_error", FoundationRunText::fixed(Fixed::sourceRootRequired));
  }
  if (operation == "rivuFolder" && checkoutPath.empty()) {
    throw Error("format_error", FoundationRunText::fixed(Fixed::checkoutPathRequired));
  }
  return FoundationProjectConfigurationRequest{
      .operation = operation == "sourceRoot" ? Operation::sourceRoot : Operation::rivuFolder,
      .projectId = projectId.empty() ? defaultProjectId : projectId,
      .sourceRoot = sourceRoot.empty() ? std::nullopt
                                       : std::optional<std::string>(normalizedSourceRoot(sourceRoot)),
      .checkoutPath = checkoutPath.empty() ? std::nullopt : std::optional<std::string>(checkoutPath)};
}

std::string FoundationProjectConfigurationRequest::description() const {
  if (operation == Operation::rivuFolder) {
    return FoundationRunText::filled(Fixed::codeFolderChange,
                                     {projectId, checkoutPath.value_or("")});
  }
  return FoundationRunText::filled(Fixed::sourceRootChange, {projectId, sourceRoot.value_or(".")});
}

// Words a refused request for the reader: what was asked, as far as it can be decoded, and why it
// failed. The arguments may be an object or JSON text holding one; anything else keeps the unnamed
// description.
std::string FoundationProjectConfigurationRequest::describeRejection(
    const std::optional<Value>& arguments, const std::exception_ptr& error,
    const std::string& defaultProjectId) {
  std::string description = FoundationRunText::fixed(Fixed::unnamedConfigurationChange);
  // Decoding may well fail again here, since bad arguments can be the very cause of the rejection.
  // That second error is dropped so the one passed in is still reported.
  try {
    Value decoded = arguments.value_or(Value());
    if (decoded.is_string()) decoded = Value::parse(decoded.get<std::string>());
    if (decoded.is_object()) description = fromMap(decoded, defaultProjectId).description();
  } catch (...) {
  }
  std::string reason = text::trim(FoundationRunFailure::readable(error));
  if (text::utf16Length(reason) > kRejectionReasonLimit) {
    // Trimmed again after the cut, so no space is left before the ellipsis.
    reason = text::trim(text::utf16Prefix(reason, kRejectionReasonLimit)) + "\u2026";
  }
  return FoundationRunText::filled(Fixed::configurationRejected, {description, reason});
}

// "applied" is true even when nothing had to change, which "alreadyApplied" tells apart. Failures
// are thrown and never reach a result.
Value FoundationProjectConfigurationResult::toMap() const {
  return Value{{"applied", true},
               {"alreadyApplied", alreadyApplied},
               {"operation", operationName(request.operation)},
               {"projectId", request.projectId},
               {"previousValue", previousValue},
               {"currentValue", currentValue},
               {"appliedAtIso8601", appliedAtIso8601}};
}

std::string FoundationProjectConfigurationResult::audit() const {
  if (alreadyApplied) {
    return FoundationRunText::filled(Fixed::configurationMatched, {request.description()});
  }
  return FoundationRunText::filled(Fixed::configurationApplied,
                                   {request.description(), previousValue});
}

FoundationProjectConfigurationService::FoundationProjectConfigurationService(Setup setup)
    : m_setup(std::move(setup)) {}

// The setup's own project is changed directly. Another project is accepted only when its document
// names the same repository and the ticket text mentions it by id or name; otherwise a state error
// is thrown before anything is written.
QCoro::Task<FoundationProjectConfigurationResult> FoundationProjectConfigurationService::apply(
    FoundationProjectConfigurationRequest request) {
  if (request.projectId == m_setup.projectId) {
    if (request.operation == Operation::rivuFolder) co_return co_await applyRivuFolder(request);
    co_return co_await applySourceRoot(request);
  }
  // A missing document, or one without an object under "data", leaves the name and the repository
  // id empty for the checks below.
  const std::optional<Value> document = co_await m_setup.foundation->readOrganizationDatabaseDocument(
      m_setup.organizationId, "projects/" + request.projectId);
  const Value data = document ? document->value("data", Value()) : Value();
  const std::string name = data.is_object() ? configurationText(data, "name") : std::string();
  const std::string repositoryId =
      data.is_object() ? configurationText(data, "repositoryId") : std::string();
  if (repositoryId != m_setup.repositoryId ||
      !namesProject(m_setup.ticketText, request.projectId, name)) {
    throw PlatformStateError(FoundationRunText::fixed(Fixed::targetProjectRefusal));
  }
  // Works on a copy, so this service keeps its own project. With the copy's project id equal to
  // the request's, the nested call takes the direct branch and cannot recurse further. The lane
  // and attachment still fit because the repository is the same.
  Setup other = m_setup;
  other.projectId = request.projectId;
  other.ticketText.clear();
  FoundationProjectConfigurationService service(std::move(other));
  co_return co_await service.apply(std::move(request));
}

// Reads the stored path in normalized form, so it can be compared directly with a requested one.
// "pathInRepository" wins over "repoPath"; with neither set the root is ".". A project without
// readable data is an error, not a default.
QCoro::Task<std::string> FoundationProjectConfigurationService::readSourceRoot() {
  const std::optional<Value> document = co_await m_setup.foundation->readOrganizationDatabaseDocument(
      m_setup.organizationId, "projects/" + m_setup.projectId);
  const Value data = document ? document->value("data", Value()) : Value();
  if (!data.is_object()) {
    throw PlatformStateError(
        FoundationRunText::filled(Fixed::projectUnreadable, {m_setup.projectId}));
  }
  std::string root = configurationText(data, "pathInRepository");
  if (root.empty()) root = configurationText(data, "repoPath");
  co_return root.empty() ? std::string(".")
                         : FoundationProjectConfigurationRequest::normalizedSourceRoot(root);
}

// Checks that the root can be inspected in a folder on this host. It is enough that either the
// run's lane or the attached checkout passes, with the lane tried first. Returns without a check
// when there is neither.
QCoro::Task<void> FoundationProjectConfigurationService::validateSourceRootOnHost(std::string root) {
  const std::optional<RivuLocalRepositoryAttachment> attachment =
      co_await m_setup.attachments->read(m_setup.organizationId, m_setup.repositoryId);
  const std::string lane = text::trim(m_setup.laneDirectory.value_or(""));
  if (!lane.empty()) {
    // The error is stored and handled after the catch block, because a coroutine may not co_await
    // inside a handler and the attached checkout must still be tried.
    std::exception_ptr laneFailure;
    try {
      co_await m_setup.attachments->inspectCheckout(lane, root);
    } catch (...) {
      laneFailure = std::current_exception();
    }
    if (!laneFailure) co_return;
    bool inAttachment = false;
    if (attachment) {
      try {
        co_await m_setup.attachments->inspectCheckout(attachment->checkoutPath, root);
        inAttachment = true;
      } catch (...) {
      }
    }
    // The lane's error is the one reported, even when the attached checkout failed as well.
    if (!inAttachment) std::rethrow_exception(laneFailure);
    co_return;
  }
  if (attachment) co_await m_setup.attachments->inspectCheckout(attachment->checkoutPath, root);
}

// The requested root must already be normalized, as fromMap leaves it: it is compared as text with
// the normalized stored value both before and after the update.
QCoro::Task<FoundationProjectConfigurationResult> FoundationProjectConfigurationService::applySourceRoot(
    FoundationProjectConfigurationRequest request) {
  const std::string requested = request.sourceRoot.value_or(".");
  const std::string current = co_await readSourceRoot();
  if (current == requested) {
    co_return FoundationProjectConfigurationResult{.request = request,
                                                   .alreadyApplied = true,
                                                   .previousValue = current,
                                                   .currentValue = current,
                                                   .appliedAtIso8601 = m_setup.now};
  }
  // Must come before the update, so that a root failing inspection leaves the project unchanged.
  co_await validateSourceRootOnHost(requested);
  co_await m_setup.foundation->updateProjectSourcePath(m_setup.organizationId, m_setup.projectId,
                                                       requested);
  co_await m_setup.foundation->reconcileSurfaceProjections(m_setup.projectId);
  // Success is reported from what the store now returns, not from the update having finished
  // without an error.
  const std::string read = co_await readSourceRoot();
  if (read != requested) {
    throw PlatformStateError(
        FoundationRunText::filled(Fixed::sourceRootNotApplied, {read, requested}));
  }
  co_return FoundationProjectConfigurationResult{.request = request,
                                                 .alreadyApplied = false,
                                                 .previousValue = current,
                                                 .currentValue = read,
                                                 .appliedAtIso8601 = m_setup.now};
}

// Throws unless the folder may serve as this repository's checkout: it must not be a protected
// location, and its history must share a root commit with the reference checkout.
QCoro::Task<void> FoundationProjectConfigurationService::requireRelatedCheckout(
    std::string topLevel, bool hasGitRepository) {
  const std::filesystem::path folder = std::filesystem::path(topLevel).lexically_normal();
  const char* home = std::getenv("HOME");
  // Only the home folder itself is refused; folders below it pass this test. Links are resolved in
  // HOME but not in the given folder, which is merely normalized. An unset or empty HOME skips the
  // comparison.
  const bool homeItself =
      home && !std::string(home).empty() &&
      folder == std::filesystem::weakly_canonical(std::filesystem::path(home)).lexically_normal();
  if (folder == folder.root_path() || homeItself || isSystemFolder(folder)) {
    throw RivuPlatformFoundationException(
        "repository_checkout_invalid",
        FoundationRunText::fixed(Fixed::codeFolderProtected));
  }
  // Its history must meet the project's repository, as this run's lane or the attached checkout
  // knows it.
  std::optional<std::string> reference = m_setup.laneDirectory;
  if (!reference) {
    const std::optional<RivuLocalRepositoryAttachment> attachment =
        co_await m_setup.attachments->read(m_setup.organizationId, m_setup.repositoryId);
    if (attachment) reference = attachment->checkoutPath;
  }
  bool related = false;
  // Stays unrelated, and so is refused, when the folder has no git repository or there is no lane
  // or attachment to compare with.
  if (hasGitRepository && reference) {
    const std::set<std::string> ours = co_await rootCommits(m_setup.runner, *reference);
    const std::set<std::string> theirs = co_await rootCommits(m_setup.runner, topLevel);
    // One shared root commit suffices, since clones of one repository keep the same commit ids:
    // {a, b} and {b, c} are related through b. An empty set on either side gives no match.
    related = std::any_of(theirs.begin(), theirs.end(),
                          [&](const std::string& root) { return ours.contains(root); });
  }
  if (!related) {
    throw RivuPlatformFoundationException(
        "repository_checkout_invalid",
        FoundationRunText::fixed(Fixed::codeFolderForeign));
  }
}

// Compares and stores the path the inspection returns rather than the text of the request, so
// different spellings of one folder can count as the same. The folder is inspected against the
// project's present source root.
QCoro::Task<FoundationProjectConfigurationResult> FoundationProjectConfigurationService::applyRivuFolder(
    FoundationProjectConfigurationRequest request) {
  const std::optional<RivuLocalRepositoryAttachment> previous =
      co_await m_setup.attachments->read(m_setup.organizationId, m_setup.repositoryId);
  const std::string previousPath = previous ? previous->checkoutPath : std::string();
  const std::string root = co_await readSourceRoot();
  const RivuLocalRepositoryInspection inspection =
      co_await m_setup.attachments->inspectCheckout(request.checkoutPath.value_or(""), root);
  // Has to run before attaching: without a lane the reference is the attached checkout, and once
  // the new folder was attached it would be compared with itself. It also runs when the folder is
  // already the attached one.
  co_await requireRelatedCheckout(inspection.repositoryPath, inspection.hasGitRepository);
  if (previousPath == inspection.repositoryPath) {
    co_return FoundationProjectConfigurationResult{.request = request,
                                                   .alreadyApplied = true,
                                                   .previousValue = previousPath,
                                                   .currentValue = previousPath,
                                                   .appliedAtIso8601 = m_setup.now};
  }
  co_await m_setup.attachments->attach(RivuLocalRepositoryAttachment{
      .organizationId = m_setup.organizationId,
      .repositoryId = m_setup.repositoryId,
      .repositoryName = inspection.repositoryName,
      .checkoutPath = inspection.repositoryPath,
      .repositoryStorageKey = inspection.repositoryStorageKey,
      .defaultBranch = inspection.defaultBranch,
      .remoteUrl = inspection.remoteUrl,
      .attachedAtIso8601 = m_setup.now});
  // Reads the attachment back, so a missing or different path becomes an error instead of a
  // reported success.
  const std::optional<RivuLocalRepositoryAttachment> read =
      co_await m_setup.attachments->read(m_setup.organizationId, m_setup.repositoryId);
  if (!read || read->checkoutPath != inspection.repositoryPath) {
    throw PlatformStateError(FoundationRunText::filled(
        Fixed::codeFolderNotApplied,
        {read ? read->checkoutPath : std::string("none"), inspection.repositoryPath}));
  }
  // With no earlier attachment the previous value is the word "none", which keeps the audit
  // sentence from showing a blank.
  co_return FoundationProjectConfigurationResult{
      .request = request,
      .alreadyApplied = false,
      .previousValue = previousPath.empty() ? std::string("none") : previousPath,
      .currentValue = inspection.repositoryPath,
      .appliedAtIso8601 = m_setup.now};
}

}  // namespace trevix
