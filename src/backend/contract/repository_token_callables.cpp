/*
 * Carries the request for a repository token and the minted token between host and server. The
 * request is three ids followed by the launch that asks. The answer is read permissively, so that
 * the client can judge an incomplete one itself; only permissions of the wrong shape are refused.
 * The token passes through as plain text in both directions, so a dump of either answer map would
 * expose it.
 */
#include "backend/contract/repository_token_callables.h"

#include "backend/contract/callable.h"
#include "backend/contract/contract_fields.h"
#include "base/field_reader.h"
#include "base/field_writer.h"

namespace trevix::contract {

namespace {

// Writer and reader both take the launch's session key from here, which keeps the two in step;
// other callables let HostLaunch use its default.
constexpr const char* kTokenSessionKey = "hostSessionId";

}  // namespace

Value MintGitHubInstallationToken::Request::toMap() const {
  FieldWriter writer(6);
  writer.text("organizationId", organizationId)
      .text("projectId", projectId)
      .text("repositoryId", repositoryId);
  launch.writeTo(writer, kTokenSessionKey);
  return writer.take();
}

MintGitHubInstallationToken::Request MintGitHubInstallationToken::Request::fromMap(
    const Value& map) {
  const FieldReader r = payloadReader(map);
  return Request{.organizationId = identifierField(r, "organizationId"),
                 .projectId = identifierField(r, "projectId"),
                 .repositoryId = identifierField(r, "repositoryId"),
                 .launch = HostLaunch::readFrom(r, kTokenSessionKey)};
}

Value MintGitHubInstallationToken::Answer::toMap() const {
  // The three plain texts are written even when empty, so an answer that lacked its token carries
  // "token" as "" once it is written again.
  return FieldWriter(9)
      .optionalText("organizationId", organizationId)
      .optionalText("projectId", projectId)
      .text("repositoryId", repositoryId)
      .optionalText("providerRepositoryId", providerRepositoryId)
      .optionalText("providerInstallationId", providerInstallationId)
      .text("token", token)
      .text("expiresAtIso8601", expiresAtIso8601)
      .value("permissions", permissions)
      .optionalText("repositorySelection", repositorySelection)
      .take();
}

MintGitHubInstallationToken::Answer MintGitHubInstallationToken::Answer::fromMap(
    const Value& map) {
  const FieldReader r = answerReader(map);
  const Value& permissions = r.value("permissions");
  // Null passes and stays null, which keeps "none named" apart from an empty map; a list or a text
  // goes to r.fail.
  if (!permissions.is_null() && !permissions.is_object()) r.fail("map", "permissions");
  // The initializers follow the order of the struct's fields, as C++ requires, and not the order
  // in which toMap writes the keys.
  return Answer{.repositoryId = r.optionalText("repositoryId").value_or(""),
                .token = r.optionalText("token").value_or(""),
                .expiresAtIso8601 = r.optionalText("expiresAtIso8601").value_or(""),
                .organizationId = r.optionalText("organizationId"),
                .projectId = r.optionalText("projectId"),
                .providerRepositoryId = r.optionalText("providerRepositoryId"),
                .providerInstallationId = r.optionalText("providerInstallationId"),
                .permissions = permissions,
                .repositorySelection = r.optionalText("repositorySelection")};
}

}  // namespace trevix::contract
