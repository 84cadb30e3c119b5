/*
 * Converts the requests and answers of the two folder callables between typed structs and the maps
 * that travel on the wire. The toMap methods fill a FieldWriter sized for the keys they write, and
 * the fromMap methods read through payloadReader for requests and answerReader for answers.
 * Identifiers and the launch are checked while reading, but the action and its folder texts pass
 * through for the server to judge. The key strings are spelled out in both directions, so renaming
 * one means changing the writer and the reader together.
 */
#include "backend/contract/host_folder_callables.h"

#include "backend/contract/callable.h"
#include "backend/contract/contract_fields.h"
#include "base/field_reader.h"
#include "base/field_writer.h"
#include "base/text.h"

namespace trevix::contract {

Value RequestHostFolderOperation::Request::toMap() const {
  FieldWriter writer(8);
  writer.text("organizationId", organizationId)
      .text("action", action)
      .optionalText("path", path)
      .optionalText("afterName", afterName)
      .optionalText("projectRootPath", projectRootPath)
      .optionalText("repositoryId", repositoryId)
      .optionalText("folderName", folderName);
  // Unlike the texts above, which go as null when absent, an unset host leaves its key out, so the
  // map has seven or eight keys.
  return writer.textIfPresent("hostId", hostId).take();
}

RequestHostFolderOperation::Request RequestHostFolderOperation::Request::fromMap(
    const Value& map) {
  const FieldReader r = payloadReader(map);
  std::optional<std::string> hostId = r.optionalText("hostId");
  // A padded " h1 " becomes "h1", and a blank text becomes absent, so an empty choice reads as no
  // choice at all.
  if (hostId) hostId = text::trim(*hostId);
  if (hostId && hostId->empty()) hostId.reset();
  return Request{.organizationId = identifierField(r, "organizationId"),
                 .action = r.text("action"),
                 .path = r.optionalText("path"),
                 .afterName = r.optionalText("afterName"),
                 .projectRootPath = r.optionalText("projectRootPath"),
                 .repositoryId = r.optionalText("repositoryId"),
                 .folderName = r.optionalText("folderName"),
                 .hostId = std::move(hostId)};
}

Value RequestHostFolderOperation::Answer::toMap() const {
  Value offered = Value::array();
  for (const Host& host : hosts) {
    offered.push_back(
        FieldWriter(2).text("id", host.id).text("displayName", host.displayName).take());
  }
  return FieldWriter(4)
      .text("requestId", requestId)
      .text("hostId", hostId)
      .text("hostDisplayName", hostDisplayName)
      .value("hosts", std::move(offered))
      .take();
}

RequestHostFolderOperation::Answer RequestHostFolderOperation::Answer::fromMap(const Value& map) {
  const FieldReader r = answerReader(map);
  const Value& offered = r.value("hosts");
  // Anything but a list is a failure, while an empty list is accepted and gives no hosts.
  if (!offered.is_array()) r.fail("a list", "hosts");
  const ValuePath listPath = r.pathOf("hosts");
  std::vector<Host> hosts;
  hosts.reserve(offered.size());
  for (std::size_t i = 0; i < offered.size(); ++i) {
    if (!offered[i].is_object()) continue;  // as the client always read the list
    // The index is that of the list as sent, counting skipped entries: in [null, {...}] the host
    // is reported at index 1 although it becomes hosts[0].
    const ValuePath at = listPath.index(i);
    const FieldReader host(offered[i], at, *r.policy());
    hosts.push_back(Host{.id = host.requiredText("id"),
                         .displayName = host.requiredText("displayName")});
  }
  return Answer{.requestId = r.requiredText("requestId"),
                .hostId = r.requiredText("hostId"),
                .hostDisplayName = r.requiredText("hostDisplayName"),
                .hosts = std::move(hosts)};
}

Value CompleteHostFolderOperation::Request::toMap() const {
  FieldWriter writer(6);
  writer.text("requestId", requestId);
  launch.writeTo(writer, kSessionKey);
  // The key is written even without a result, as null; fromMap takes only a map here, so null
  // reads back as absent.
  return writer.value("result", result ? *result : Value(nullptr))
      .optionalText("failure", failure)
      .take();
}

CompleteHostFolderOperation::Request CompleteHostFolderOperation::Request::fromMap(
    const Value& map) {
  const FieldReader r = payloadReader(map);
  std::optional<Value> result;
  if (const Value& given = r.value("result"); given.is_object()) result = given;
  return Request{.requestId = identifierField(r, "requestId"),
                 .launch = HostLaunch::readFrom(r, kSessionKey),
                 .result = std::move(result),
                 .failure = r.optionalText("failure")};
}

Value CompleteHostFolderOperation::Answer::toMap() const {
  return FieldWriter(2).text("requestId", requestId).text("state", state).take();
}

CompleteHostFolderOperation::Answer CompleteHostFolderOperation::Answer::fromMap(
    const Value& map) {
  const FieldReader r = answerReader(map);
  return Answer{.requestId = r.lenientText("requestId"), .state = r.lenientText("state")};
}

}  // namespace trevix::contract
