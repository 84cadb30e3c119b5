#include "platform/git/rivu_git_output_parser.h"

#include "base/text.h"
#include "platform/git/git_lane_codes.h"
#include "platform/paths/rivu_path_safety.h"
#include "platform/rivu_platform_foundation_exception.h"

#include <set>

namespace trevix {

std::vector<std::string> RivuGitOutputParser::nullSeparatedRepositoryPaths(
    std::string_view output) {
  std::vector<std::string> paths;
  for (const std::string& path : text::split(output, '\0', text::EmptyParts::drop)) {
    paths.push_back(RivuPathSafety::requireRepositoryRelativePath("gitReportedPath", path));
  }
  return paths;
}

bool RivuGitOutputParser::sameRepositoryPaths(const std::vector<std::string>& a,
                                              const std::vector<std::string>& b) {
  return std::set<std::string>(a.begin(), a.end()) == std::set<std::string>(b.begin(), b.end());
}

namespace {

// The NUL-terminated records of a "-z" listing, in order, without empty ones.
std::vector<std::string> records(std::string_view output) {
  return text::split(output, '\0', text::EmptyParts::drop);
}

// The part of `record` after its first `fields` space-separated fields: a path may hold spaces.
std::string_view afterFields(std::string_view record, int fields) {
  std::size_t at = 0;
  for (int i = 0; i < fields; ++i) {
    at = record.find(' ', at);
    if (at == std::string_view::npos) {
      throw RivuPlatformFoundationException(std::string(lane_failure::kInvalidGitOutput),
                                            "Git reported a lane's state in an unknown form.");
    }
    ++at;
  }
  return record.substr(at);
}

// Field `index` of a record known to have more fields than that.
std::string_view field(std::string_view record, int index) {
  std::size_t start = 0;
  for (int i = 0; i < index; ++i) start = record.find(' ', start) + 1;
  return record.substr(start, record.find(' ', start) - start);
}

std::string checkedPath(std::string_view path) {
  return RivuPathSafety::requireRepositoryRelativePath("gitReportedPath", std::string(path));
}

}  // namespace

RivuGitOutputParser::LaneState RivuGitOutputParser::laneState(std::string_view output) {
  LaneState state;
  for (const std::string& stored : records(output)) {
    const std::string_view record = stored;
    if (record.starts_with("# branch.oid ")) {
      const std::string_view oid = record.substr(13);
      if (oid != "(initial)") state.head = std::string(oid);
      continue;
    }
    if (record.starts_with("#")) continue;
    state.clean = false;
    if (record.starts_with("? ")) {
      state.untracked.push_back(checkedPath(record.substr(2)));
    } else if (record.starts_with("u ")) {
      state.unmerged.push_back(checkedPath(afterFields(record, 10)));
    } else if (record.starts_with("1 ")) {
      // "1 XY sub mH mI mW hH hI path": X index against HEAD, Y worktree against the index.
      std::string path = checkedPath(afterFields(record, 8));
      const std::string_view xy = field(record, 1);
      const std::string_view submodule = field(record, 2);
      const bool inHead = field(record, 3) != "000000";
      if (submodule.size() == 4 && submodule[0] == 'S') {
        state.submodule = true;
        if (submodule[2] == 'M' || submodule[3] == 'U') state.dirtySubmodule = true;
      }
      const char index = xy[0];
      const char worktree = xy[1];
      if (index == '.' || worktree == '.') {
        if (worktree == '.') state.settled.push_back(path);
        state.changed.push_back(std::move(path));
      } else if (worktree == 'D') {
        // Gone from the work tree: a change only when HEAD has it.
        (inHead ? state.changed : state.vanished).push_back(std::move(path));
      } else if (!inHead) {
        state.changed.push_back(std::move(path));
      } else {
        state.uncertain.push_back(std::move(path));
      }
    } else if (record.starts_with("2 ")) {
      // Not asked for (renames are off), so never read as a path of its own.
      state.changed.push_back(checkedPath(afterFields(record, 9)));
    }
  }
  return state;
}

std::vector<RivuGitOutputParser::PathStatus> RivuGitOutputParser::nameStatus(
    std::string_view output) {
  const std::vector<std::string> items = records(output);
  std::vector<PathStatus> entries;
  for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
    entries.push_back({items[i].front(), checkedPath(items[i + 1])});
  }
  return entries;
}

std::vector<RivuGitOutputParser::RawChange> RivuGitOutputParser::rawChanges(
    std::string_view output) {
  const std::vector<std::string> items = records(output);
  std::vector<RawChange> changes;
  for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
    // ":<old mode> <new mode> <old id> <new id> <status>"
    const std::string_view head =
        std::string_view(items[i]).substr(items[i].starts_with(":") ? 1 : 0);
    changes.push_back(
        {std::string(field(head, 0)), std::string(field(head, 1)), checkedPath(items[i + 1])});
  }
  return changes;
}

std::optional<std::string> RivuGitOutputParser::listedObject(std::string_view listing,
                                                             std::string_view reference,
                                                             const std::string& label) {
  // for-each-ref matches its patterns by prefix too; only the exact reference counts.
  for (const std::string& line : text::split(listing, '\n', text::EmptyParts::drop)) {
    const std::size_t space = line.find(' ');
    if (space != std::string::npos && std::string_view(line).substr(space + 1) == reference) {
      return RivuPathSafety::requireGitObjectId(label, line.substr(0, space));
    }
  }
  return std::nullopt;
}

}  // namespace trevix
