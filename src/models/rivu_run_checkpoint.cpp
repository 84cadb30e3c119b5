/*
 * Converts a checkpoint between its stored map and the typed record, handing the nested handoff to
 * that type's own conversion. Reading and writing use the same keys, so a renamed key must change
 * on both sides or stored data no longer reads back.
 */
#include "models/rivu_run_checkpoint.h"

#include "base/field_reader.h"
#include "base/field_writer.h"

namespace trevix {

RivuRunCheckpoint RivuRunCheckpoint::fromMap(const Value& map) {
  // Names the root of the path when the checkpoint is read on its own rather than inside another
  // record.
  return fromMap(map, ValuePath("checkpoint"));
}

RivuRunCheckpoint RivuRunCheckpoint::fromMap(const Value& map, const ValuePath& path) {
  const FieldReader r(map, path);
  // Designated initialisers must follow the order in which the members are declared, so reordering
  // the struct means reordering this list.
  return RivuRunCheckpoint{
      .id = r.text("id"),
      .sequence = r.number("sequence"),
      .branch = r.text("branch"),
      .commitSha = r.text("commitSha"),
      .baseCommitSha = r.optionalText("baseCommitSha"),
      .message = r.text("message"),
      .paths = r.textList("paths"),
      .createdByHostId = r.optionalText("createdByHostId"),
      .createdAtIso8601 = r.time("createdAtIso8601"),
      .integratedCommitSha = r.optionalText("integratedCommitSha"),
      .integratedAtIso8601 = r.optionalTime("integratedAtIso8601"),
      .rejectedAtIso8601 = r.optionalTime("rejectedAtIso8601"),
      .rejectionReason = r.optionalText("rejectionReason"),
      .handoff = r.nested<RivuRunHandoff>("handoff"),
  };
}

Value RivuRunCheckpoint::toMap() const {
  // The 14 equals the number of entries written below; adjust it when adding one.
  return FieldWriter(14)
      .text("id", id)
      .integer("sequence", sequence)
      .text("branch", branch)
      .text("commitSha", commitSha)
      .optionalText("baseCommitSha", baseCommitSha)
      .text("message", message)
      .textList("paths", paths)
      .optionalText("createdByHostId", createdByHostId)
      .text("createdAtIso8601", createdAtIso8601)
      .optionalText("integratedCommitSha", integratedCommitSha)
      .optionalText("integratedAtIso8601", integratedAtIso8601)
      .optionalText("rejectedAtIso8601", rejectedAtIso8601)
      .optionalText("rejectionReason", rejectionReason)
      .nested("handoff", handoff)
      .take();
}

}  // namespace trevix
