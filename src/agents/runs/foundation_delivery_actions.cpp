/*
 * Runs a project's configured delivery commands against an integrated revision and keeps a sealed
 * receipt of each success. The catalogue is validated, the actions that the request names or whose
 * path prefixes match its changes are selected, and these run one by one in catalogue order. For
 * each, a stored receipt is tried first; otherwise the command runs with a small environment,
 * reports through marked lines on its standard output, and has its artifacts hashed before a
 * receipt is written. Receipts, their MACs and failure logs share the "delivery" folder under the
 * cache root and are named by one key made of run, revision and action definition. An error at any
 * step leaves through run, so later actions do not start.
 */
#include "agents/runs/foundation_delivery_actions.h"

#include "agents/runs/foundation_check_record_authenticator.h"
#include "base/async/blocking.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/files.h"
#include "base/text.h"
#include "base/value.h"
#include "platform/git/rivu_git_repository_orchestrator.h"
#include "platform/paths/rivu_managed_paths.h"
#include "platform/process/rivu_platform_command.h"
#include "platform/process/rivu_platform_command_runner.h"
#include "platform/rivu_platform_foundation_exception.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <utility>

namespace trevix {

namespace {

constexpr std::size_t kMaxActionIdLength = 120;

std::string joinedDeliveryIds(const std::vector<std::string>& ids) {
  std::string joined;
  for (const std::string& id : ids) joined += (joined.empty() ? "" : ", ") + id;
  return joined;
}

// The punctuation is refused in first place, so "ios.release-1" passes while ".release" and
// "-release" do not.
bool deliveryIdCharacter(char c, bool first) {
  const bool alphanumeric =
      (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  return alphanumeric || (!first && (c == '.' || c == '_' || c == '-'));
}

// A command is a non-empty list of strings whose first part is an absolute path, so no lookup
// through PATH decides which program starts. A NUL is refused in each part because process
// arguments end at the first one. The caller may take the front element without a check once this
// has passed.
bool deliveryCommandValid(const Value& command) {
  if (!command.is_array() || command.empty()) return false;
  for (const Value& part : command) {
    if (!part.is_string() || part.get_ref<const std::string&>().find('\0') != std::string::npos) {
      return false;
    }
  }
  const std::string& executable = command.front().get_ref<const std::string&>();
  return !text::trim(executable).empty() && executable.starts_with('/');
}

// An empty prefix is refused because each path starts with it, which would select the action for
// every change.
bool deliveryPrefixesValid(const Value& prefixes) {
  if (!prefixes.is_array()) return false;
  return std::all_of(prefixes.begin(), prefixes.end(), [](const Value& prefix) {
    return prefix.is_string() && !prefix.get_ref<const std::string&>().empty();
  });
}

// `seen` holds the ids accepted so far in the same catalogue, so a second action with an id
// already used is invalid. The optional fields may be absent or null; once given, they must have
// the right type, and a capability must hold more than white space.
bool deliveryActionValid(const Value& action, const std::set<std::string>& seen) {
  const auto id = action.find("id");
  if (id == action.end() || !id->is_string() ||
      !FoundationDeliveryActions::isActionId(id->get<std::string>()) ||
      seen.contains(id->get<std::string>())) {
    return false;
  }
  const auto command = action.find("command");
  if (command == action.end() || !deliveryCommandValid(*command)) return false;
  if (const auto prefixes = action.find("pathPrefixes");
      prefixes != action.end() && !prefixes->is_null() && !deliveryPrefixesValid(*prefixes)) {
    return false;
  }
  if (const auto capability = action.find("capability");
      capability != action.end() && !capability->is_null() &&
      (!capability->is_string() || text::trim(capability->get<std::string>()).empty())) {
    return false;
  }
  const auto hostUpdate = action.find("hostUpdate");
  return hostUpdate == action.end() || hostUpdate->is_null() || hostUpdate->is_boolean();
}

// A request that names one of these needs an action in the catalogue that declares it;
// selectActions lets other capabilities pass without one.
constexpr const char* kCoveredCapabilities[] = {"ticket-owned-testflight-release-v1",
                                                "ticket-owned-cloud-functions-deployment-v1"};
// What a delivery action may see of the host: enough to find and run the project's tools.
constexpr const char* kActionEnvironmentNames[] = {
    "PATH",     "HOME",      "LANG",         "TMPDIR",           "USER",
    "LOGNAME",  "SHELL",     "LC_ALL",       "LC_CTYPE",         "DEVELOPER_DIR",
    "SDKROOT",  "JAVA_HOME", "ANDROID_HOME", "ANDROID_SDK_ROOT", "FLUTTER_ROOT",
    "PUB_CACHE"};
// These two bound what failureDetails puts into an error message; the log file written by
// failAction keeps the whole output.
constexpr std::size_t kMaxFailureLines = 6;
constexpr std::size_t kMaxFailureCharacters = 1600;
// One hour for a single action, not for the delivery as a whole.
constexpr auto kActionTimeout = std::chrono::seconds(3600);

bool deliveryListed(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Gives a shared null for an absent key and for a value that is not an object, so callers can
// compare or test the type without looking first. The reference otherwise points into `map` and
// lives no longer than it.
const Value& deliveryField(const Value& map, const char* key) {
  static const Value missing;
  if (!map.is_object()) return missing;
  const auto found = map.find(key);
  return found == map.end() ? missing : *found;
}

// Works byte by byte, so a space (0x20) becomes "%20" and the two UTF-8 bytes C3 A9 of "é" become
// "%C3%A9". The unsigned type matters: a negative char would give a wrong index into the digits.
// Slashes stay, as the path's separators.
std::string deliveryFileUri(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (const unsigned char c : path) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '/' || c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 0xF];
    }
  }
  return uri;
}

// The text after the prefix on the last line of the output that begins with it.
std::optional<std::string> deliveryLastLine(const std::string& output, const std::string& prefix) {
  const std::vector<std::string> lines = text::split(output, '\n');
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    if (line->starts_with(prefix)) return line->substr(prefix.size());
  }
  return std::nullopt;
}

// How a receipt file proves it was written by this host: a MAC beside it.
std::filesystem::path deliveryMacFile(const std::filesystem::path& receiptFile) {
  std::filesystem::path mac = receiptFile;
  mac += ".mac";
  return mac;
}

// Sealing and verifying must build the same scope, or no stored receipt would ever match. As the
// key is part of it, a receipt copied to another action's file name fails the check.
std::string deliveryScope(const std::string& receiptKey) {
  return "delivery/" + receiptKey + ".json";
}

std::optional<std::string> deliveryReadIfPresent(const std::filesystem::path& file) {
  if (entryKind(file) == EntryKind::Missing) return std::nullopt;
  return readRegularFile(file);
}

// A stored receipt is reused only when this host sealed it and it still names this run,
// revision and exact definition, with its artifacts unchanged.
QCoro::Task<std::optional<std::vector<std::string>>> reusableReceipt(
    std::shared_ptr<FoundationCheckRecordAuthenticator> authenticator,
    std::filesystem::path receiptFile, std::string receiptKey, std::string actionId,
    std::string digest, std::string revision, std::string runId) {
  QCoro::Task<std::pair<std::optional<std::string>, std::optional<std::string>>> reading =
      runBlocking([receiptFile] {
        return std::make_pair(deliveryReadIfPresent(receiptFile),
                              deliveryReadIfPresent(deliveryMacFile(receiptFile)));
      });
  const auto [stored, mac] = co_await std::move(reading);
  if (!stored) co_return std::nullopt;
  // A stored file that does not hold a JSON object ends the delivery with an error. A readable
  // receipt that merely does not match gives nullopt instead, and the action runs again.
  const Value receipt = parseJson(*stored);
  if (!receipt.is_object()) {
    throw Error("format_error", "A delivery receipt is not a JSON object.");
  }
  // "actionId" wins when both names are present; storeReceipt's text carries both with the same
  // value.
  const Value& storedId = receipt.contains("actionId") ? deliveryField(receipt, "actionId")
                                                       : deliveryField(receipt, "action");
  // A receipt without this digest is still accepted, as the file name and the MAC's scope already
  // depend on the full action definition through the key.
  const Value& storedDigest = deliveryField(receipt, "manifestActionDigest");
  if (deliveryField(receipt, "revision") != Value(revision) ||
      deliveryField(receipt, "runId") != Value(runId) ||
      deliveryField(receipt, "verified") != Value(true) || storedId != Value(actionId) ||
      (!storedDigest.is_null() && storedDigest != Value(digest))) {
    co_return std::nullopt;
  }
  // Without an authenticator or a MAC file nothing proves the origin, so the action runs again.
  // The MAC is checked over the exact stored bytes, not over the parsed receipt, since another
  // serialization could differ.
  if (!authenticator || !mac) co_return std::nullopt;
  QCoro::Task<bool> verifying =
      authenticator->verify(deliveryScope(receiptKey), *stored, text::trim(*mac));
  if (!co_await std::move(verifying)) co_return std::nullopt;
  const Value& evidence = deliveryField(receipt, "evidence");
  // An empty list differs from nullopt: the receipt is reused and there is just no artifact to
  // announce.
  if (!evidence.is_object()) co_return std::vector<std::string>{};
  try {
    QCoro::Task<std::vector<std::string>> checking =
        FoundationDeliveryActions::verifyArtifacts(evidence);
    // A missing or changed artifact is an error for a fresh delivery, but here it only makes the
    // receipt unusable, so that the action can produce the artifact again.
    co_return co_await std::move(checking);
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

// The request is taken by reference, so the caller must await this task while the request is
// alive; the calls here await it at once.
QCoro::Task<void> announceDelivery(const FoundationDeliveryRequest& request, std::string text) {
  if (request.onProgress) co_await request.onProgress(std::move(text));
}

}  // namespace

// The limit counts bytes, which equal characters here because the accepted set is ASCII. Ids
// become part of command names and messages, so both stay free of spaces, slashes and control
// characters.
bool FoundationDeliveryActions::isActionId(const std::string& id) {
  if (id.empty() || id.size() > kMaxActionIdLength) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (!deliveryIdCharacter(id[i], i == 0)) return false;
  }
  return true;
}

// Reads the catalogue as committed on the default branch, not from a working copy. A repository
// without the file has an empty catalogue, while a file without an "actions" list is an error, so
// a damaged manifest is not mistaken for one with no actions.
QCoro::Task<Value> FoundationDeliveryActions::readCommittedCatalog(
    const RivuGitRepositoryOrchestrator& git, RivuRepositoryMaterializationDescriptor descriptor) {
  QCoro::Task<std::optional<std::string>> reading =
      git.readDefaultBranchFile(std::move(descriptor), kCatalogFile);
  const std::optional<std::string> committed = co_await std::move(reading);
  if (!committed) co_return Value::array();
  const Value manifest = parseJson(*committed);
  const auto actions = manifest.is_object() ? manifest.find("actions") : manifest.end();
  if (!manifest.is_object() || actions == manifest.end() || !actions->is_array()) {
    throw Error("format_error", "The delivery action manifest is invalid.");
  }
  co_return validateCatalog(*actions);
}

// The first invalid action refuses the whole catalogue, and the result keeps the configured order,
// which later becomes the order of running. Other methods read "id" and "command" with at() and
// rely on this check having passed.
Value FoundationDeliveryActions::validateCatalog(const Value& actions) {
  Value validated = Value::array();
  std::set<std::string> seen;
  for (const Value& action : actions) {
    if (!action.is_object()) {
      throw Error("format_error", "A configured delivery action is invalid.");
    }
    if (!deliveryActionValid(action, seen)) {
      const auto id = action.find("id");
      // The offending id is shown even when it is not a string: an id of 7 is reported as "7" and
      // an absent one as "null".
      const std::string named = id == action.end() ? "null"
                                : id->is_string()  ? id->get<std::string>()
                                                   : id->dump();
      throw Error("format_error", "Invalid configured delivery action: " + named);
    }
    seen.insert(action.at("id").get<std::string>());
    validated.push_back(action);
  }
  return validated;
}

// Keeps the order and the repetitions of `ids`; validateRequiredActionIds removes duplicates
// beforehand so that its message names each id once.
std::vector<std::string> FoundationDeliveryActions::unknownActionIds(
    const Value& catalog, const std::vector<std::string>& ids) {
  std::set<std::string> known;
  for (const Value& action : catalog) known.insert(action.at("id").get<std::string>());
  std::vector<std::string> unknown;
  for (const std::string& id : ids) {
    if (!known.contains(id)) unknown.push_back(id);
  }
  return unknown;
}

void FoundationDeliveryActions::validateRequiredActionIds(
    const Value& catalog, const std::vector<std::string>& requiredIds) {
  // The limit applies to the list as given, repeated ids included, because duplicates are dropped
  // only afterwards.
  if (requiredIds.size() > kMaxRequiredActions) {
    throw Error("format_error", "Too many required delivery actions.");
  }
  std::vector<std::string> distinct;
  for (const std::string& id : requiredIds) {
    if (std::find(distinct.begin(), distinct.end(), id) == distinct.end()) distinct.push_back(id);
  }
  const std::vector<std::string> missing = unknownActionIds(catalog, distinct);
  if (!missing.empty()) {
    throw PlatformStateError(
        "Required delivery actions are not configured: " + joinedDeliveryIds(missing) +
        ". Configure them in trevix_rivu_delivery.json before completing "
        "this ticket.");
  }
}

// Covers the whole definition and not only the id, so changing one argument of the command gives
// another digest.
std::string FoundationDeliveryActions::manifestActionDigest(const Value& action) {
  return sha256Hex(action.dump());
}

// The view is built by copying named fields, so the command, the capability, the host update flag
// and any further field of an action stay out of it unless added here.
Value FoundationDeliveryActions::workerView(const Value& catalog) {
  Value view = Value::array();
  for (const Value& action : catalog) {
    Value shown{{"id", action.at("id")}};
    for (const char* key : {"description", "pathPrefixes"}) {
      if (const auto found = action.find(key); found != action.end()) shown[key] = *found;
    }
    view.push_back(std::move(shown));
  }
  return view;
}

}  // namespace trevix

namespace trevix {

std::map<std::string, std::string> FoundationDeliveryActions::actionEnvironment() {
  std::map<std::string, std::string> environment;
  // A variable that the host does not have is left out instead of being set to an empty string,
  // which tools can treat differently.
  for (const char* name : kActionEnvironmentNames) {
    if (const std::optional<std::string> value = hostEnvironmentVariable(name)) {
      environment[name] = *value;
    }
  }
  return environment;
}

// Searches from the end, so the latest usable blocker counts. A line with broken JSON, no string
// reason, a blank reason or one that is too long is passed over, and an earlier line may still
// serve.
std::optional<FoundationDeliveryBlocked> FoundationDeliveryActions::deliveryBlocker(
    const std::string& output) {
  const std::vector<std::string> lines = text::split(output, '\n');
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    if (!line->starts_with(kBlockerPrefix)) continue;
    Value blocker;
    try {
      blocker = parseJson(std::string_view(*line).substr(std::string_view(kBlockerPrefix).size()));
    } catch (const Error&) {
      continue;
    }
    const Value& reason = deliveryField(blocker, "reason");
    if (!reason.is_string()) continue;
    const std::string& told = reason.get_ref<const std::string&>();
    // utf16Prefix returns the text unchanged only if it fits the limit, so the inequality means
    // too long. The length is measured before trimming, so surrounding white space counts towards
    // it.
    if (text::trim(told).empty() || text::utf16Prefix(told, kMaxBlockerReason) != told) continue;
    return FoundationDeliveryBlocked(text::trim(told));
  }
  return std::nullopt;
}

// Picks the telling lines of a failed run: error lines if there are any, else warnings and notes.
// If "error: x" is printed twice beside "warning - y", the result is the single line "error: x".
// No match gives an empty string, and the caller then leaves the section out.
std::string FoundationDeliveryActions::failureDetails(const RivuPlatformCommandResult& result) {
  static const text::Regex errorLine(R"((^\s*error\s*[•-]|\berror:|\bfatal:|\*\*.*failed\s*\*\*))",
                                     text::Regex::CaseInsensitive);
  static const text::Regex noteLine(R"(^(warning|info)\s*[•-])");
  std::vector<std::string> lines;
  for (const std::string& line :
       text::split(result.standardOutput + "\n" + result.standardError, '\n')) {
    lines.push_back(text::trim(line));
  }
  const auto matching = [&lines](const text::Regex& pattern) {
    std::vector<std::string> kept;
    for (const std::string& line : lines) {
      if (pattern.search(line) && !deliveryListed(kept, line)) kept.push_back(line);
    }
    return kept;
  };
  std::vector<std::string> kept = matching(errorLine);
  if (kept.empty()) kept = matching(noteLine);
  if (kept.size() > kMaxFailureLines) kept.resize(kMaxFailureLines);
  std::string details;
  for (const std::string& line : kept) details += (details.empty() ? "" : "\n") + line;
  if (details.size() > kMaxFailureCharacters) details.resize(kMaxFailureCharacters);
  return details;
}

// Takes the result by value, so the references into it stay valid across the awaits below. Absent
// artifacts are allowed and give no lines.
QCoro::Task<std::vector<std::string>> FoundationDeliveryActions::verifyArtifacts(Value result) {
  const Value& artifacts = deliveryField(result, "artifacts");
  if (artifacts.is_null()) co_return std::vector<std::string>{};
  if (!artifacts.is_array()) throw Error("format_error", "Delivery artifacts must be a list.");
  // The entries are checked and copied before the first file is hashed, so a malformed last entry
  // fails at once instead of after hashing large builds.
  std::vector<std::pair<std::string, std::string>> reported;
  for (const Value& artifact : artifacts) {
    const Value& path = deliveryField(artifact, "path");
    const Value& digest = deliveryField(artifact, "sha256");
    if (!path.is_string() || !path.get_ref<const std::string&>().starts_with('/') ||
        !digest.is_string()) {
      throw Error("format_error", "A local artifact needs an absolute path and SHA-256.");
    }
    reported.emplace_back(path.get<std::string>(), digest.get<std::string>());
  }
  std::vector<std::string> lines;
  for (const auto& [path, digest] : reported) {
    // Release builds are large: hashed in chunks on a pool thread.
    QCoro::Task<std::optional<std::string>> hashing =
        runBlocking([file = std::filesystem::path(path)]() -> std::optional<std::string> {
          // Something other than a regular file, such as a folder or a missing entry, counts as
          // missing below.
          if (entryKind(file) != EntryKind::File) return std::nullopt;
          return sha256FileHex(file);
        });
    const std::optional<std::string> actual = co_await std::move(hashing);
    // The digests are compared as text, so the reported one must be written in the same
    // hexadecimal form as sha256FileHex gives.
    if (!actual || *actual != digest) {
      throw PlatformStateError("The delivered local artifact is missing or changed: " + path);
    }
    lines.push_back("Local artifact: [" + std::filesystem::path(path).filename().string() + "](" +
                    deliveryFileUri(path) + ")\n\nSHA-256: `" + digest + "`");
  }
  co_return lines;
}

QCoro::Task<std::vector<Value>> FoundationDeliveryActions::run(Services services,
                                                               FoundationDeliveryRequest request) {
  // The configured actions come with the request and are checked here again, so that nothing runs
  // from a catalogue with an invalid entry or without a required action.
  const Value catalog = validateCatalog(request.configuredActions);
  validateRequiredActionIds(catalog, request.requiredActionIds);
  // Policy: one action after another; the first error ends the delivery.
  const std::vector<SelectedAction> selected = selectActions(catalog, request);
  const std::string folder =
      (std::filesystem::path(request.descriptor.cacheRootDirectory()) / "delivery").string();
  // When a later action fails, this list is lost with the exception, but the receipts already on
  // disk remain. A repeated delivery of the same run and revision can reuse them and go on from
  // the action that failed.
  std::vector<Value> receipts;
  for (const SelectedAction& chosen : selected) {
    QCoro::Task<Value> running = runAction(services, request, chosen, folder);
    receipts.push_back(co_await std::move(running));
  }
  co_return receipts;
}

std::vector<FoundationDeliveryActions::SelectedAction> FoundationDeliveryActions::selectActions(
    const Value& catalog, const FoundationDeliveryRequest& request) {
  for (const std::string& capability : request.capabilities) {
    // A capability passes if it is outside kCoveredCapabilities or if some action declares it. A
    // listed capability without such an action stops the delivery before anything has run.
    const bool covered = std::find(std::begin(kCoveredCapabilities), std::end(kCoveredCapabilities),
                                   capability) == std::end(kCoveredCapabilities) ||
                         std::any_of(catalog.begin(), catalog.end(), [&](const Value& action) {
                           return deliveryField(action, "capability") == Value(capability);
                         });
    if (!covered) throw PlatformStateError("No delivery action covers " + capability + ".");
  }
  std::vector<SelectedAction> selected;
  for (const Value& action : catalog) {
    const Value& capability = deliveryField(action, "capability");
    const bool requested =
        deliveryListed(request.requiredActionIds, action.at("id").get<std::string>()) ||
        (capability.is_string() &&
         deliveryListed(request.capabilities, capability.get<std::string>()));
    // Prefixes are compared as plain text, not by folder: "ios/" matches "ios/App/main.swift", and
    // "lib" also matches "library/a.txt". A prefix that stands for a folder therefore needs its
    // closing slash. An action without prefixes is selected only if requested.
    bool prefixed = false;
    for (const Value& prefix : deliveryField(action, "pathPrefixes")) {
      prefixed = prefixed || std::any_of(request.changedPaths.begin(), request.changedPaths.end(),
                                         [&](const std::string& path) {
                                           return path.starts_with(prefix.get<std::string>());
                                         });
    }
    if (requested || prefixed) selected.push_back(SelectedAction{action, requested});
  }
  // The message spells out the limit as 20, so it has to change together with kMaxSelectedActions.
  if (selected.size() > kMaxSelectedActions) {
    throw PlatformStateError(
        "The selected delivery actions exceed the supported receipt limit of 20. Consolidate the "
        "configured delivery actions before completing this ticket.");
  }
  return selected;
}

// Takes one action from lookup to stored receipt. The parameters are copies, so they live in the
// coroutine as long as it does. The authority is asserted at entry, after the command and right
// before a host update, since it may change while the coroutine waits.
QCoro::Task<Value> FoundationDeliveryActions::runAction(Services services,
                                                        FoundationDeliveryRequest request,
                                                        SelectedAction chosen, std::string folder) {
  const Value& action = chosen.action;
  const std::string id = action.at("id").get<std::string>();
  request.assertAuthority();
  const std::string digest = manifestActionDigest(action);
  // This already says verified, but it is returned only after a stored receipt was accepted or the
  // new result and its artifacts passed their checks.
  const Value receipt{{"actionId", id},
                      {"runId", request.runId},
                      {"revision", request.revision},
                      {"verified", true},
                      {"manifestActionDigest", digest}};
  // Hashing a JSON array keeps the borders between the parts: "ab" and "c" give other text than
  // "a" and "bc". A new run, revision or definition gets its own file, so it does not meet the
  // receipt of another.
  const std::string key = sha256Hex(Value::array({request.runId, request.revision, action}).dump());
  const std::filesystem::path receiptFile = std::filesystem::path(folder) / (key + ".json");

  QCoro::Task<std::optional<std::vector<std::string>>> reusing = reusableReceipt(
      services.authenticator, receiptFile, key, id, digest, request.revision, request.runId);
  if (const std::optional<std::vector<std::string>> lines = co_await std::move(reusing)) {
    for (const std::string& line : *lines) co_await announceDelivery(request, line);
    co_return receipt;
  }

  co_await announceDelivery(request, "Finishing " + id + " from integrated main.");
  QCoro::Task<RivuPlatformCommandResult> running =
      services.runner->run(actionCommand(request, chosen, folder));
  const RivuPlatformCommandResult ran = co_await std::move(running);
  request.assertAuthority();
  // The exit code is tested for presence before it is read, as a run may end without one.
  // failAction ends by throwing, so the code below sees only runs that ended with exit code 0.
  if (ran.timedOut || ran.stoppedByOwner || ran.startFailure || !ran.exitCode ||
      *ran.exitCode != 0) {
    co_await failAction(folder, key, id, ran);
  }
  const Value result = actionResult(ran, id);
  // The command must name the revision it worked on; a result for another one counts neither as a
  // host update nor as verified.
  const bool forRevision = deliveryField(result, "revision") == Value(request.revision);
  // Both sides have to agree: the result asks for the update and the catalogue allows it with
  // hostUpdate set to true. Without that permission the result goes on to the ordinary check for
  // "verified".
  if (deliveryField(result, "hostUpdateRequired") == Value(true) && forRevision &&
      deliveryField(action, "hostUpdate") == Value(true)) {
    const Value& jobPath = deliveryField(result, "jobPath");
    if (!jobPath.is_string() || !request.onHostUpdate) {
      throw PlatformStateError("The prepared host update has no coordinated handoff.");
    }
    co_await announceDelivery(request, "Updating the Mac host from the completed source.");
    request.assertAuthority();
    co_await request.onHostUpdate(jobPath.get<std::string>(), request.revision);
    // A handoff that succeeds relaunches the host, so coming back from it is treated as failure.
    // No receipt is stored on this path.
    throw PlatformStateError("The Mac host update did not complete its relaunch.");
  }
  // Exit code 0 alone is not enough. The result must hold the boolean true, not the string "true";
  // a command that printed no result line ends here too, with a null result.
  if (deliveryField(result, "verified") != Value(true) || !forRevision) {
    throw PlatformStateError("Delivery action " + id + " returned no verified receipt for " +
                             request.revision + ".");
  }
  // The artifacts are checked before the receipt is stored, so a build that is missing or changed
  // leaves no receipt to reuse.
  QCoro::Task<std::vector<std::string>> checking = verifyArtifacts(result);
  const std::vector<std::string> lines = co_await std::move(checking);

  // The stored form adds the full result as evidence, from which a later reuse checks the
  // artifacts again; the caller gets the short form.
  Value stored = receipt;
  stored["action"] = id;
  stored["evidence"] = result;
  co_await storeReceipt(services, folder, key, stored.dump());
  co_await announceDelivery(request, id + " completed and verified.");
  for (const std::string& line : lines) co_await announceDelivery(request, line);
  co_return receipt;
}

RivuPlatformCommand FoundationDeliveryActions::actionCommand(
    const FoundationDeliveryRequest& request, const SelectedAction& chosen,
    const std::string& folder) {
  const Value& action = chosen.action;
  std::map<std::string, std::string> environment = actionEnvironment();
  // Set after the host's variables, so these values win over any of the same name.
  environment["TREVIX_DELIVERY_REVISION"] = request.revision;
  environment["TREVIX_DELIVERY_RUN_ID"] = request.runId;
  // "true" means that the action was named by id or by capability, "false" that only a changed
  // path selected it.
  environment["TREVIX_DELIVERY_REQUESTED"] = chosen.requested ? "true" : "false";
  // A JSON list keeps paths with spaces or line breaks apart, for example ["a b.txt","c.txt"].
  environment["TREVIX_DELIVERY_CHANGED_PATHS"] = Value(request.changedPaths).dump();
  environment["TREVIX_DELIVERY_CACHE"] = folder;
  const std::vector<std::string> command = action.at("command").get<std::vector<std::string>>();
  return RivuPlatformCommand(
      "delivery-" + action.at("id").get<std::string>(), command.front(),
      std::vector<std::string>(command.begin() + 1, command.end()),
      RivuPlatformCommand::Settings()
          .withWorkingDirectory(request.descriptor.mainLane().sourceDirectory())
          .withEnvironment(std::move(environment))
          .withInheritedEnvironment(false)
          .withTimeout(kActionTimeout)
          .withCancellation(request.cancellation)
          .withAcceptedExitCodes({0}));
}

// Ends by throwing. The log is written first, so the file named in the message exists by then;
// another failure with the same key replaces it.
QCoro::Task<void> FoundationDeliveryActions::failAction(std::string folder, std::string key,
                                                        std::string id,
                                                        RivuPlatformCommandResult ran) {
  const std::filesystem::path log = std::filesystem::path(folder) / (key + ".log");
  QCoro::Task<void> logging =
      runBlocking([folder, log, content = ran.standardOutput + "\n" + ran.standardError] {
        std::filesystem::create_directories(folder);
        writeFileAtomically(log, content, ".pending");
      });
  co_await std::move(logging);
  // A blocker stated by the command goes before the general failure, and only standard output is
  // searched for it.
  if (std::optional<FoundationDeliveryBlocked> blocker = deliveryBlocker(ran.standardOutput)) {
    throw std::move(*blocker);
  }
  const std::string details = failureDetails(ran);
  throw PlatformStateError(
      "Delivery action " + id + " failed (exit " +
      (ran.exitCode ? std::to_string(*ran.exitCode) : std::string("null")) +
      ", timedOut=" + (ran.timedOut ? "true" : "false") + "). The integrated source is retained. " +
      (details.empty() ? std::string() : "\n" + details + "\n") + "Details: " + log.string());
}

// Gives null when no result line was printed, which the caller then refuses as unverified. If
// there are several, only the last one is read.
Value FoundationDeliveryActions::actionResult(const RivuPlatformCommandResult& ran,
                                              const std::string& id) {
  Value result;
  if (const std::optional<std::string> line = deliveryLastLine(ran.standardOutput, kResultPrefix)) {
    result = parseJson(*line);
    if (!result.is_object()) {
      throw Error("format_error", "The delivery result of " + id + " is not a JSON object.");
    }
  }
  return result;
}

// The text sealed must be byte for byte the text written, as reusableReceipt verifies what it
// reads back. Without an authenticator the receipt is still written, but a later delivery will not
// reuse it.
QCoro::Task<void> FoundationDeliveryActions::storeReceipt(Services services, std::string folder,
                                                          std::string key, std::string text) {
  const std::filesystem::path receiptFile = std::filesystem::path(folder) / (key + ".json");
  std::optional<std::string> mac;
  if (services.authenticator) {
    QCoro::Task<std::string> sealing = services.authenticator->seal(deliveryScope(key), text);
    mac = co_await std::move(sealing);
  }
  // The block runs on another thread, so it captures copies and not references into this
  // coroutine.
  QCoro::Task<void> writing = runBlocking([folder, receiptFile, text, mac] {
    std::filesystem::create_directories(folder);
    // The MAC goes first and a stale one never matches, so a crash between the two writes
    // leaves a receipt that is simply run again.
    if (mac) writeFileAtomically(deliveryMacFile(receiptFile), *mac, ".pending");
    writeFileAtomically(receiptFile, text, ".pending");
  });
  co_await std::move(writing);
}

}  // namespace trevix
