/*
 * Validates and normalises text before it reaches the file system or a git command line. The path
 * functions build on requireAbsolutePath(), which works on segments, and on
 * requireSafePathSegment(), which checks a single name. The checks look at text alone and never at
 * the disk, so links are not resolved here. Callers should go on with the returned string, since
 * trimming, lower-casing or slash removal may have changed it.
 */
#include "platform/paths/rivu_path_safety.h"

#include "base/text.h"
#include "platform/rivu_platform_foundation_exception.h"

#include <QtCore/QUrl>

#include <cstddef>

namespace trevix {

namespace {

// Counted in UTF-16 units, not bytes: "é" is one unit but two bytes in UTF-8.
constexpr std::size_t kMaxSegmentUnits = 180;
constexpr std::size_t kMaxCommitMessageUnits = 4096;

// Being noreturn, it lets requireDescendant() end in a call to it without a return statement.
[[noreturn]] void fail(std::string code, std::string message) {
  throw RivuPlatformFoundationException(std::move(code), std::move(message));
}

std::string labelled(std::string_view label, std::string_view tail) {
  return std::string(label) + std::string(tail);
}

// Empty parts are kept: "a//b" gives "a", "" and "b", and an empty text gives one empty part. The
// parts are views, so the text must outlive them.
std::vector<std::string_view> splitOn(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// Takes lower case only; requireGitObjectId() lower-cases its value first.
bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

bool isSchemeText(std::string_view scheme) {
  if (scheme.empty()) return false;
  const char first = scheme.front();
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z'))) return false;
  for (char c : scheme) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Whether a case-insensitive file system (the macOS default) may resolve `segment` to `name`
// (lower-case ASCII): letters compare without case, and trailing dots and spaces, which some file
// systems drop, count for nothing. So ".GIT", ".Git." and ".trevix " all name the metadata folders.
bool mayName(std::string_view segment, std::string_view name) {
  // ".GIT. " loses its space and its dot here, and the remaining four characters then match
  // ".git".
  while (!segment.empty() && (segment.back() == '.' || segment.back() == ' ')) {
    segment.remove_suffix(1);
  }
  if (segment.size() != name.size()) return false;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    char c = segment[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != name[i]) return false;
  }
  return true;
}

}  // namespace

// "/a//b/" becomes "/a/b". Dot segments are refused and not resolved, and a null byte is refused
// because system calls would end the path there.
std::string RivuPathSafety::requireAbsolutePath(std::string_view label, std::string_view path) {
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) {
    fail("invalid_absolute_path", labelled(label, " must be an absolute macOS path."));
  }
  std::vector<std::string_view> segments;
  for (std::string_view segment : splitOn(path, '/')) {
    if (!segment.empty()) segments.push_back(segment);
  }
  for (std::string_view segment : segments) {
    if (segment == "." || segment == "..") {
      fail("unsafe_path_traversal", labelled(label, " must not contain traversal segments."));
    }
  }
  // Only ".trevix" is refused here; a ".git" segment is allowed in an absolute path, though not in
  // requireSafePathSegment().
  for (std::string_view segment : segments) {
    if (mayName(segment, ".trevix")) {
      fail("repository_metadata_path_forbidden",
           labelled(label, " must not use a repository .trevix directory."));
    }
  }
  // Without this, "/" and "//" would come out as an empty string.
  if (segments.empty()) return "/";
  std::string out;
  for (std::string_view segment : segments) {
    out += '/';
    out += segment;
  }
  return out;
}

// The path comes before the label here, unlike in the neighbouring functions; both are string
// views, so swapped arguments still compile.
std::string RivuPathSafety::requireDescendant(std::string_view path, std::string_view label,
                                              std::string_view root, bool allowRoot) {
  const std::string normalised = requireAbsolutePath(label, path);
  const std::string normalisedRoot = requireAbsolutePath("root", root);
  if (normalised == normalisedRoot) {
    if (allowRoot) return normalised;
  } else {
    // The closing slash keeps "/r/app2" from passing as a child of "/r/app". The root "/" already
    // has it, and "//" would match no normalised path.
    const std::string prefix = normalisedRoot == "/" ? "/" : normalisedRoot + "/";
    if (normalised.starts_with(prefix)) return normalised;
  }
  fail("path_outside_managed_root", labelled(label, " must remain beneath its app-managed root."));
}

std::string RivuPathSafety::joinAbsolute(std::string_view root,
                                         const std::vector<std::string>& segments) {
  std::string out = requireAbsolutePath("root", root);
  for (const std::string& segment : segments) {
    // Each element must be one segment, so "a/b" throws; the trimmed form is what gets joined.
    const std::string safe = requireSafePathSegment("path segment", segment);
    // The file-system root already ends in a slash; "//a" would not be normalised.
    if (out != "/") out += '/';
    out += safe;
  }
  return out;
}

std::string RivuPathSafety::parentAbsolute(std::string_view label, std::string_view path) {
  const std::string normalised = requireAbsolutePath(label, path);
  const std::size_t slash = normalised.rfind('/');
  // The parent of "/a" is "/", and so is the parent of "/" itself, so a loop that climbs needs its
  // own stop.
  if (slash == 0) return "/";
  return normalised.substr(0, slash);
}

std::string RivuPathSafety::requireSafePathSegment(std::string_view label,
                                                   std::string_view segment) {
  // Trimming comes first, so a name of spaces counts as empty and " .. " is still caught as "..".
  std::string trimmed = text::trim(segment);
  const std::size_t units = text::utf16Length(trimmed);
  bool safe = units >= 1 && units <= kMaxSegmentUnits && trimmed != "." && trimmed != ".." &&
              !mayName(trimmed, ".trevix") && !mayName(trimmed, ".git");
  for (char c : trimmed) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and pass for control
    // characters without this cast.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || byte < 0x20) safe = false;
  }
  if (!safe) {
    fail("invalid_path_segment", labelled(label, " is not a safe filesystem path segment."));
  }
  return trimmed;
}

std::string RivuPathSafety::requireRepositoryRelativePath(std::string_view label,
                                                          std::string_view path) {
  if (path.empty() || path.front() == '/' || path.find('\\') != std::string_view::npos ||
      path.find('\0') != std::string_view::npos) {
    fail("invalid_repository_relative_path", labelled(label, " must be repository-relative."));
  }
  for (std::string_view segment : splitOn(path, '/')) {
    // Exactly ".trevix" is allowed in a repository path; another spelling such as ".Trevix" goes
    // on to the segment check and fails.
    if (segment == ".trevix") continue;
    // Called only for its checks: the trimmed segment is dropped and the path is returned as
    // given. An empty segment, as in "a//b" or "a/", fails here.
    requireSafePathSegment(label, segment);
  }
  return std::string(path);
}

std::string RivuPathSafety::requireProcessArgument(std::string_view argument) {
  // Process arguments are null-terminated, so the program would see only the part before the null
  // byte.
  if (argument.find('\0') != std::string_view::npos) {
    fail("invalid_process_argument", "commandArgument must not contain a null byte.");
  }
  return std::string(argument);
}

std::string RivuPathSafety::requireGitObjectId(std::string_view label, std::string_view value) {
  std::string id = text::trim(value);
  for (char& c : id) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // 40 digits is a full SHA-1 id and 64 a full SHA-256 id; abbreviated ids are refused.
  bool valid = id.size() == 40 || id.size() == 64;
  for (char c : id) valid = valid && isHexDigit(c);
  if (!valid) fail("invalid_git_object_id", labelled(label, " must be a complete Git object ID."));
  return id;
}

std::string RivuPathSafety::requireGitReference(std::string_view label, std::string_view value) {
  std::string name = text::trim(value);
  // A leading dash could be read by git as an option, while ".." and "@{" belong to its range and
  // reflog syntax.
  bool valid = !name.empty() && !name.starts_with("-") && !name.starts_with(".") &&
               !name.ends_with("/") && !name.ends_with(".") && !name.ends_with(".lock") &&
               name.find("..") == std::string::npos && name.find("//") == std::string::npos &&
               name.find("@{") == std::string::npos;
  for (char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    // The first test covers the space and the control characters. "~" and "^" would turn a name
    // into a revision expression, as in "main~1".
    if (byte <= 0x20 || c == '~' || c == '^' || c == ':' || c == '?' || c == '*' || c == '[' ||
        c == '\\') {
      valid = false;
    }
  }
  if (!valid) fail("invalid_git_reference", labelled(label, " is not a safe Git reference."));
  return name;
}

std::string RivuPathSafety::requireRemoteLocator(std::string_view value) {
  std::string locator = text::trim(value);
  if (locator.empty() || locator.starts_with("-") || locator.find('\0') != std::string::npos ||
      locator.find('\n') != std::string::npos || locator.find('\r') != std::string::npos) {
    fail("invalid_git_remote_locator", "The Git remote locator is invalid.");
  }
  const std::size_t marker = locator.find("://");
  // Only locators with "://" are checked as URLs; a local path or the short form "git@host:repo"
  // is returned after the checks above.
  if (marker != std::string::npos) {
    const std::string_view scheme = std::string_view(locator).substr(0, marker);
    const QUrl url(QString::fromStdString(locator), QUrl::StrictMode);
    // The authority ends at the first "/", "?" or "#"; any "@" in it carries user information
    // (even an empty user name, as in "https://@host").
    const std::string_view rest = std::string_view(locator).substr(marker + 3);
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (!isSchemeText(scheme) || !url.isValid() || url.scheme().isEmpty() ||
        authority.find('@') != std::string_view::npos || !url.userInfo().isEmpty()) {
      fail("credentialed_git_remote_forbidden",
           "Git remote URLs must not contain embedded credentials.");
    }
  }
  return locator;
}

std::string RivuPathSafety::requireRemoteName(std::string_view value) {
  std::string name = requireSafePathSegment("remoteName", value);
  // The dash is tested on the trimmed name, so leading spaces cannot hide it.
  if (name.starts_with("-")) {
    fail("invalid_git_remote_name", "The Git remote name must not begin with a dash.");
  }
  return name;
}

std::string RivuPathSafety::requireCommitMessage(std::string_view message) {
  std::string trimmed = text::trim(message);
  const std::size_t units = text::utf16Length(trimmed);
  // Length is measured after trimming, so a message of spaces has 0 units and fails. Line breaks
  // inside the message are kept.
  if (units < 1 || units > kMaxCommitMessageUnits || trimmed.find('\0') != std::string::npos) {
    fail("invalid_checkpoint_message", "The checkpoint commit message is invalid.");
  }
  return trimmed;
}

}  // namespace trevix
