#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevix {

// Turns the NUL-separated path lists of git's "-z" output into validated path lists.
class RivuGitOutputParser {
 public:
  // Empty pieces are dropped; duplicates and order are kept. A piece that is not a
  // repository-relative path throws the path rule's failure.
  static std::vector<std::string> nullSeparatedRepositoryPaths(std::string_view output);
  // The same set of paths, ignoring order and duplicates.
  static bool sameRepositoryPaths(const std::vector<std::string>& a,
                                  const std::vector<std::string>& b);

  // What `status --porcelain=v2 -z --branch --untracked-files=all --no-renames` reports of a
  // lane. Every path passes the repository-relative path rule.
  struct LaneState {
    std::optional<std::string> head;     // none while HEAD is unborn
    std::vector<std::string> changed;    // differ from HEAD
    std::vector<std::string> uncertain;  // staged, then edited again: may equal HEAD once more
    std::vector<std::string> untracked;  // not ignored
    std::vector<std::string> unmerged;
    // Of `changed`, those whose file the index already holds as it is: nothing left to stage.
    std::vector<std::string> settled;
    // Staged as new, then removed from the work tree: no change from HEAD, but the index must
    // let them go.
    std::vector<std::string> vanished;
    // A submodule with edits or untracked files inside, which staging cannot take.
    bool dirtySubmodule = false;
    // Any submodule among the changes (what staging one takes is git's to say).
    bool submodule = false;
    // Nothing to report: what `status --untracked-files=all` shows as a clean lane.
    bool clean = true;
  };
  static LaneState laneState(std::string_view output);

  // The entries of `diff --name-status -z` without renames: a status letter and a path.
  struct PathStatus {
    char status;
    std::string path;
  };
  static std::vector<PathStatus> nameStatus(std::string_view output);

  // The entries of `diff --raw -z --no-renames`: the modes on both sides and the path.
  struct RawChange {
    std::string oldMode;
    std::string newMode;
    std::string path;
  };
  static std::vector<RawChange> rawChanges(std::string_view output);

  // The object id that `reference` names in a `for-each-ref --format="%(objectname) %(refname)"`
  // listing (checked under `label`); none when the listing does not hold that exact reference.
  static std::optional<std::string> listedObject(std::string_view listing,
                                                 std::string_view reference,
                                                 const std::string& label);
};

}  // namespace trevix
