/*
 * Keeps one JSON record for each pair of organization and repository, linking it to a checkout
 * folder on this host, and answers questions about those links. attach() validates a record, has
 * the checkout prepared and swaps the new file in by rename; read() decodes and validates again,
 * so a record altered on disk into something inconsistent is refused. listAttachments() skips bad
 * files and keeps only folders that git still reports as the top of a checkout. Project folders
 * are resolved against a validated attachment and must stay inside it, and environment values pass
 * an approval test and a credential filter.
 */
#include "gateway/source/rivu_repository_attachments_impl.h"

#include "base/files.h"
#include "base/text.h"
#include "base/time.h"
#include "base/value.h"
#include "gateway/source/linked_checkout_git_p.h"
#include "gateway/source/rivu_source_readiness_exception.h"
#include "gateway/source/source_paths_p.h"
#include "platform/paths/rivu_host_storage_paths.h"
#include "platform/paths/rivu_managed_paths.h"
#include "platform/paths/rivu_path_safety.h"
#include "platform/process/rivu_platform_command_runner.h"
#include "platform/rivu_platform_foundation_exception.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <utility>

namespace trevix {

namespace fs = std::filesystem;

namespace {

// Counted after trimming and inclusive: 160 characters pass, 161 do not.
constexpr std::size_t kMaximumIdentityLength = 160;
// Counted in UTF-16 units and exclusive: a segment of 255 passes, one of 256 is refused.
constexpr std::size_t kMaximumSegmentLength = 256;
constexpr const char* kRegistryFolder = "repository_attachments";

std::optional<std::string> processEnvironment(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

bool identityCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// Returns the trimmed text, which attachmentFile uses as a folder or file name. Dots and slashes
// are not allowed, so an identity such as "../x" cannot step out of the registry.
std::string validateIdentifier(std::string_view value, std::string_view field) {
  std::string trimmed = text::trim(value);
  const bool valid = !trimmed.empty() && trimmed.size() <= kMaximumIdentityLength &&
                     std::all_of(trimmed.begin(), trimmed.end(), identityCharacter);
  if (!valid) {
    throw RivuPlatformFoundationException(
        "repository_attachment_identity_invalid",
        std::string(field) + " is not a safe repository attachment identity.");
  }
  return trimmed;
}

bool environmentNameCharacter(char c, bool first) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' ||
         (!first && c >= '0' && c <= '9');
}

// ASCII letters, digits and underscores, with no digit in front: "A2" passes, "2A" does not.
bool validEnvironmentName(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (!environmentNameCharacter(name[i], i == 0)) return false;
  }
  return true;
}

// Names that hold credentials by their look, and our own settings: never forwarded to a preview,
// whatever a committed manifest asks for.
bool withheldEnvironmentName(std::string_view name) {
  const std::string upper = text::toUpper(name);
  if (upper.starts_with("TREVIX")) return true;
  static constexpr std::string_view kCredentialWords[] = {
      "TOKEN", "SECRET", "PASSWORD", "PASSWD",  "PASSPHRASE", "CREDENTIAL", "PRIVATE",
      "AUTH",  "COOKIE", "SESSION",  "API_KEY", "APIKEY",     "ACCESS_KEY", "SIGNING"};
  // The words match anywhere in the name, which withholds some harmless ones as well: "AUTHOR" is
  // held back because it contains "AUTH".
  for (const std::string_view word : kCredentialWords) {
    if (upper.find(word) != std::string::npos) return true;
  }
  // "KEY" alone is too common to match anywhere, so it counts only as the whole name or as a last
  // word: "DEPLOY_KEY" is withheld, "KEYBOARD_LAYOUT" is not.
  return upper == "KEY" || upper.ends_with("_KEY");
}

// Falls back to the recorded text when the folder cannot be found, so a record whose drive is
// unplugged can still be validated and the missing folder reported as such later.
std::string canonicalCheckoutPath(const RivuLocalRepositoryAttachment& attachment) {
  if (auto resolved = source_paths::existingFolder(attachment.checkoutPath)) return *resolved;
  return RivuPathSafety::requireAbsolutePath("attachmentCheckoutPath", attachment.checkoutPath);
}

// Throws on broken JSON or a wrong shape and leaves the reaction to the callers: read() reports an
// invalid record, listAttachments() skips the file.
RivuLocalRepositoryAttachment decodeRecord(const std::string& text) {
  const Value document = Value::parse(text);
  if (!document.is_object()) throw Error("invalid_record", "Attachment record is not an object.");
  return RivuLocalRepositoryAttachment::fromMap(document);
}

// True only while the recorded folder exists and is itself the top of a checkout. If /work/app is
// the checkout and /work/app/web was recorded, git answers /work/app and the result is false. Both
// sides pass through existingFolder so that they are compared in the same form. Any failure,
// including one to run git, counts as not servable.
QCoro::Task<bool> servable(std::shared_ptr<RivuPlatformCommandRunner> runner,
                           RivuLocalRepositoryAttachment attachment) {
  try {
    const std::optional<std::string> folder = source_paths::existingFolder(attachment.checkoutPath);
    if (!folder) co_return false;
    RivuPlatformCommand command =
        linked_git::command("verify-local-repository-attachment", *folder,
                            {"rev-parse", "--path-format=absolute", "--show-toplevel"});
    const RivuPlatformCommandResult result = co_await linked_git::run(runner, std::move(command));
    if (!result.succeeded() || result.exitCode != 0) co_return false;
    const std::optional<std::string> top =
        source_paths::existingFolder(text::trim(result.standardOutput));
    co_return top&&* top == *folder;
  } catch (...) {
    co_return false;
  }
}

}  // namespace

RivuRepositoryAttachmentsImpl::RivuRepositoryAttachmentsImpl(
    std::shared_ptr<RivuPlatformCommandRunner> runner)
    : RivuRepositoryAttachmentsImpl(std::move(runner), Options{}) {}

RivuRepositoryAttachmentsImpl::RivuRepositoryAttachmentsImpl(
    std::shared_ptr<RivuPlatformCommandRunner> runner, Options options)
    : m_runner(std::move(runner)), m_options(std::move(options)) {
  // Filled in here so that the methods can call both functions without testing for an empty one.
  if (!m_options.environment) m_options.environment = &processEnvironment;
  if (!m_options.rename) {
    // This overload of fs::rename throws filesystem_error on failure, which is the type that
    // attach() catches in order to retry.
    m_options.rename = [](const fs::path& from, const fs::path& to) { fs::rename(from, to); };
  }
}

// Through the host platform's managed roots, like every other host folder (its overrides
// included), so that the registry lives where the rest of the application's data lives.
const std::string& RivuRepositoryAttachmentsImpl::applicationSupportDirectory() {
  // The first outcome is kept, failure included. A later call rethrows the same exception without
  // looking again, so this object does not notice a HOME that is set afterwards.
  if (m_pathsFailure) std::rethrow_exception(m_pathsFailure);
  if (m_applicationSupport) return *m_applicationSupport;
  try {
    const std::optional<std::string> home = m_options.environment("HOME");
    // A HOME made of blanks is treated like a missing one, before the managed roots are resolved.
    if (!home || text::trim(*home).empty()) {
      throw RivuPlatformFoundationException(
          "home_directory_unavailable",
          "Trevix Rivu could not resolve its Application Support folder.");
    }
    m_applicationSupport = RivuManagedPathPolicy::resolveRoots().applicationSupportDirectory;
  } catch (...) {
    m_pathsFailure = std::current_exception();
    throw;
  }
  return *m_applicationSupport;
}

fs::path RivuRepositoryAttachmentsImpl::registryDirectory() {
  return fs::path(applicationSupportDirectory()) / kRegistryFolder;
}

// Organization "acme" and repository "site" give acme/site.json inside the registry folder, so a
// pair has one record and a new attach replaces it.
fs::path RivuRepositoryAttachmentsImpl::attachmentFile(const std::string& organizationId,
                                                       const std::string& repositoryId) {
  const std::string organization = validateIdentifier(organizationId, "organizationId");
  const std::string repository = validateIdentifier(repositoryId, "repositoryId");
  return registryDirectory() / organization / (repository + ".json");
}

// Run before a record is written and after one is read, so the same rules hold in both directions.
// The emptiness tests come first because the path is resolved after them.
void RivuRepositoryAttachmentsImpl::validateAttachment(
    const RivuLocalRepositoryAttachment& attachment) const {
  validateIdentifier(attachment.organizationId, "organizationId");
  validateIdentifier(attachment.repositoryId, "repositoryId");
  if (attachment.checkoutPath.empty() || attachment.repositoryStorageKey.empty() ||
      text::isBlank(attachment.repositoryName)) {
    throw RivuSourceReadinessException(RivuSourceReadinessException::kConfigurationMissing,
                                       "The local repository attachment is incomplete.");
  }
  const std::string canonical = canonicalCheckoutPath(attachment);
  // The storage key is computed again from the resolved folder. A record whose path was changed
  // without its key, or the other way round, is refused here, as is a branch name that is blank or
  // contains a NUL.
  if (RivuHostStoragePaths::storageKeyForRepository(canonical) != attachment.repositoryStorageKey ||
      text::isBlank(attachment.defaultBranch) ||
      attachment.defaultBranch.find('\0') != std::string::npos) {
    throw RivuSourceReadinessException(RivuSourceReadinessException::kConfigurationMissing,
                                       "The local repository attachment is inconsistent.");
  }
}

QCoro::Task<std::optional<RivuLocalRepositoryAttachment>> RivuRepositoryAttachmentsImpl::read(
    std::string organizationId, std::string repositoryId) {
  // Outside the try block, so a malformed identity surfaces as its own error and not as an invalid
  // saved record.
  const fs::path file = attachmentFile(organizationId, repositoryId);
  // No record is a normal answer. Anything else at this name must decode and validate, or the call
  // throws.
  if (entryKind(file) == EntryKind::Missing) co_return std::nullopt;
  try {
    RivuLocalRepositoryAttachment attachment = decodeRecord(readRegularFile(file));
    validateAttachment(attachment);
    // A record copied to another pair's place can be valid in itself, so its identity must also
    // match the one asked for.
    if (attachment.organizationId != organizationId || attachment.repositoryId != repositoryId) {
      throw Error("invalid_record", "Attachment identity does not match.");
    }
    co_return attachment;
  } catch (...) {
    throw RivuSourceReadinessException(RivuSourceReadinessException::kConfigurationMissing,
                                       "The saved repository attachment is invalid: " +
                                           source_paths::errorText(std::current_exception()));
  }
}

QCoro::Task<void> RivuRepositoryAttachmentsImpl::attach(RivuLocalRepositoryAttachment attachment) {
  // Comes first so that an inconsistent attachment fails before the checkout or the registry is
  // touched.
  validateAttachment(attachment);
  const fs::path file = attachmentFile(attachment.organizationId, attachment.repositoryId);
  std::shared_ptr<RivuPlatformCommandRunner> runner = m_runner;
  // Copied before the await; the steps after it work on locals and do not read the object's
  // members.
  RenameFile rename = m_options.rename;
  {
    RivuLocalRepositoryAttachment prepared = attachment;
    // Done before anything is written, so a failure here leaves the previous record in place.
    co_await prepareLinkedRepository(std::move(prepared));
  }
  fs::create_directories(file.parent_path());
  const std::string text = attachment.toMap().dump(2);
  const fs::path writing = file.string() + ".writing";
  // A stale or planted entry at the sibling's name is removed, never written through.
  removeRecursively(writing);
  // Exclusive creation fails if something takes the name after the removal above, so the text is
  // never written into an entry that someone else made.
  if (!createFileExclusively(writing, text)) {
    throw RivuPlatformFoundationException("repository_attachment_write_failed",
                                          "The repository attachment could not be saved.");
  }
  // The final file is only ever replaced whole: a rename that keeps failing fails the attach and
  // leaves the previous record in place.
  std::exception_ptr lastFailure;
  // Attempts follow each other without a pause and end at the first success. Only filesystem
  // errors are retried; another kind of exception leaves at once.
  for (int attempt = 0; attempt < kRenameAttempts; ++attempt) {
    try {
      rename(writing, file);
      co_return;
    } catch (const fs::filesystem_error&) {
      lastFailure = std::current_exception();
    }
  }
  // A failed clean-up is ignored so that the caller sees why the rename failed.
  std::error_code ignored;
  fs::remove(writing, ignored);
  throw RivuPlatformFoundationException(
      "repository_attachment_write_failed",
      "The repository attachment could not be saved: " + source_paths::errorText(lastFailure),
      lastFailure);
}

QCoro::Task<std::vector<RivuLocalRepositoryAttachment>>
RivuRepositoryAttachmentsImpl::listAttachments() {
  const fs::path root = registryDirectory();
  std::shared_ptr<RivuPlatformCommandRunner> runner = m_runner;
  std::vector<RivuLocalRepositoryAttachment> candidates;
  std::error_code error;
  // Before the first attach there is no registry folder, and the list is simply empty.
  if (entryKind(root) != EntryKind::Folder) co_return candidates;
  // The error-code forms make a folder that cannot be walked end the loop quietly; the records
  // found up to then are still used.
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end;
       it.increment(error)) {
    std::error_code statusError;
    // Looks at the entry itself without following it, so a link to a record is skipped. A leftover
    // "site.json.writing" drops out below because its extension is ".writing".
    if (fs::symlink_status(it->path(), statusError).type() != fs::file_type::regular) continue;
    if (it->path().extension() != ".json") continue;
    try {
      RivuLocalRepositoryAttachment attachment = decodeRecord(readRegularFile(it->path()));
      validateAttachment(attachment);
      candidates.push_back(std::move(attachment));
    } catch (...) {
      // An unreadable or foreign file is skipped; only a new attach replaces it.
    }
  }
  // Filled only after the walk has ended, so no directory iterator stays open across an await. The
  // key both orders the result by organization, then repository, and leaves one entry per pair,
  // the later one replacing the earlier.
  std::map<std::pair<std::string, std::string>, RivuLocalRepositoryAttachment> kept;
  for (RivuLocalRepositoryAttachment& candidate : candidates) {
    // The check consumes its argument, so it gets a copy and the candidate can still be moved into
    // the map.
    RivuLocalRepositoryAttachment probe = candidate;
    if (!co_await servable(runner, std::move(probe))) continue;
    auto key = std::make_pair(candidate.organizationId, candidate.repositoryId);
    kept.insert_or_assign(std::move(key), std::move(candidate));
  }
  std::vector<RivuLocalRepositoryAttachment> result;
  result.reserve(kept.size());
  // Identities are ASCII, so byte order is code-unit order.
  for (auto& [key, attachment] : kept) result.push_back(std::move(attachment));
  co_return result;
}

QCoro::Task<bool> RivuRepositoryAttachmentsImpl::attachmentStillServable(
    RivuLocalRepositoryAttachment attachment) {
  std::shared_ptr<RivuPlatformCommandRunner> runner = m_runner;
  co_return co_await servable(std::move(runner), std::move(attachment));
}

// Repairs what checkProjectRoot in the resolver would refuse: outer blanks go, backslashes become
// slashes and empty parts vanish, so " web\app// " becomes "web/app". A dot segment is not
// repaired: "." alone means the repository root, but "./web" is rejected.
std::string RivuRepositoryAttachmentsImpl::normalizeProjectRoot(std::string_view projectRootPath) {
  std::string path = text::trim(projectRootPath);
  std::replace(path.begin(), path.end(), '\\', '/');
  if (path == ".") return path;
  const auto reject = [] {
    throw RivuSourceReadinessException(
        RivuSourceReadinessException::kConfigurationMissing,
        "The project folder must be a safe repository-relative path.");
  };
  if (path.empty() || path.front() == '/') reject();
  const std::vector<std::string> segments = text::split(path, '/', text::EmptyParts::drop);
  if (segments.empty()) reject();
  for (const std::string& segment : segments) {
    if (segment == "." || segment == ".." || segment == ".git" || segment == ".trevix" ||
        segment.find('\0') != std::string::npos ||
        text::utf16Length(segment) >= kMaximumSegmentLength) {
      reject();
    }
  }
  std::string joined;
  for (const std::string& segment : segments) {
    if (!joined.empty()) joined += '/';
    joined += segment;
  }
  return joined;
}

// Expects a relative path already normalized by normalizeProjectRoot. A missing checkout or
// project folder is reported as unavailable on this host, an escape from the checkout as a
// configuration problem.
std::string RivuRepositoryAttachmentsImpl::resolveContainedProjectDirectory(
    const std::string& checkoutPath, const std::string& relativePath) {
  const std::optional<std::string> root = source_paths::existingFolder(checkoutPath);
  if (!root) {
    throw RivuSourceReadinessException(
        RivuSourceReadinessException::kHostPathUnavailable,
        "The linked folder \"" + checkoutPath +
            "\" is unavailable on this Mac. Reconnect its drive or choose its current location.");
  }
  const std::string target = relativePath == "." ? *root : *root + "/" + relativePath;
  std::error_code error;
  if (!fs::exists(target, error)) {
    throw RivuSourceReadinessException(
        RivuSourceReadinessException::kHostPathUnavailable,
        "The linked project folder \"" + target +
            "\" does not exist. Choose its intended location or create it in the folder picker.");
  }
  const std::string resolved = canonicalPath(target).string();
  // Tested on the resolved path, because a link inside the checkout may point out of it: if web
  // leads to /tmp, it passes the existence test and is refused here.
  if (!source_paths::isWithin(resolved, *root)) {
    throw RivuSourceReadinessException(RivuSourceReadinessException::kConfigurationMissing,
                                       "The project folder must stay inside its repository.");
  }
  return resolved;
}

QCoro::Task<std::string> RivuRepositoryAttachmentsImpl::resolveProjectDirectory(
    RivuLocalRepositoryAttachment attachment, std::string projectRootPath) {
  validateAttachment(attachment);
  const std::string relative = normalizeProjectRoot(projectRootPath);
  co_return resolveContainedProjectDirectory(attachment.checkoutPath, relative);
}

std::map<std::string, std::string> RivuRepositoryAttachmentsImpl::resolveEnvironmentValues(
    const std::vector<std::string>& names) const {
  std::map<std::string, std::string> values;
  for (const std::string& given : names) {
    const std::string name = text::trim(given);
    // A malformed name fails the whole call, while a well-formed one that may not be forwarded is
    // merely left out of the result.
    if (!validEnvironmentName(name)) {
      throw RivuPlatformFoundationException("preview_environment_name_invalid",
                                            given + " is not a valid environment variable name.");
    }
    // A committed manifest names these: only what the user approved or what is meant for a
    // preview leaves this host.
    const bool allowed = m_options.approvedEnvironmentNames.contains(name) ||
                         name.starts_with(kPreviewEnvironmentPrefix);
    // Approval does not override the credential filter: "API_TOKEN" stays behind even when it is
    // among the approved names.
    if (!allowed || withheldEnvironmentName(name)) continue;
    // An unset variable gets no entry, whereas one set to an empty text is passed on as empty.
    if (std::optional<std::string> value = m_options.environment(name.c_str())) {
      values.insert_or_assign(name, std::move(*value));
    }
  }
  return values;
}

}  // namespace trevix
