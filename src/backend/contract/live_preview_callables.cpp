/*
 * Converts the live preview requests between structs and wire maps; their answers are plain
 * MapAnswer values and need no code here. Host reports share LivePreviewHostCall, which puts the
 * launch and the request id at the head and reads them back first, before the report's own fields.
 * Member requests carry no launch, and a stop may come from either side. The launches here travel
 * with their session under LivePreviewHostCall::kSessionKey, and reading one with HostLaunch's
 * default key would look for the session in the wrong place.
 */
#include "backend/contract/live_preview_callables.h"

#include "backend/contract/callable.h"
#include "backend/contract/contract_fields.h"
#include "base/field_reader.h"
#include "base/field_writer.h"

namespace trevix::contract {

// Adds four keys, three from the launch and then the request id, so a report's writer is sized at
// four plus its own fields.
void LivePreviewHostCall::writeTo(FieldWriter& writer) const {
  launch.writeTo(writer, kSessionKey);
  writer.text("requestId", requestId);
}

LivePreviewHostCall LivePreviewHostCall::readFrom(const FieldReader& r) {
  // The launch is read before the request id, so a caller with a bad proof fails on that before
  // its request is looked at.
  HostLaunch launch = HostLaunch::readFrom(r, kSessionKey);
  return LivePreviewHostCall{.launch = std::move(launch),
                             .requestId = identifierField(r, "requestId")};
}

Value ClaimLivePreviewRequest::Request::toMap() const {
  FieldWriter writer(4);
  call.writeTo(writer);
  return writer.take();
}

ClaimLivePreviewRequest::Request ClaimLivePreviewRequest::Request::fromMap(const Value& map) {
  // The reader is a temporary that lives until this expression ends, which is enough because the
  // call read from it owns its strings.
  return Request{.call = LivePreviewHostCall::readFrom(payloadReader(map))};
}

Value ReportLivePreviewProgress::Request::toMap() const {
  FieldWriter writer(5);
  call.writeTo(writer);
  return writer.text("phase", phase).take();
}

ReportLivePreviewProgress::Request ReportLivePreviewProgress::Request::fromMap(const Value& map) {
  const FieldReader r = payloadReader(map);
  // The shared head is read into a local first, which keeps its checks ahead of the report's own
  // field.
  LivePreviewHostCall call = LivePreviewHostCall::readFrom(r);
  return Request{.call = std::move(call), .phase = trimmedText(r, "phase")};
}

Value ReportLivePreviewSurfaceDiscovered::Request::toMap() const {
  FieldWriter writer(5);
  call.writeTo(writer);
  return writer.text("surfaceId", surfaceId).take();
}

ReportLivePreviewSurfaceDiscovered::Request ReportLivePreviewSurfaceDiscovered::Request::fromMap(
    const Value& map) {
  const FieldReader r = payloadReader(map);
  LivePreviewHostCall call = LivePreviewHostCall::readFrom(r);
  return Request{.call = std::move(call), .surfaceId = identifierField(r, "surfaceId")};
}

Value ReportLivePreviewReady::Request::toMap() const {
  FieldWriter writer(7);
  call.writeTo(writer);
  return writer.text("relaySessionId", relaySessionId)
      .text("sourceRevision", sourceRevision)
      .text("publicUrl", publicUrl)
      .take();
}

ReportLivePreviewReady::Request ReportLivePreviewReady::Request::fromMap(const Value& map) {
  const FieldReader r = payloadReader(map);
  LivePreviewHostCall call = LivePreviewHostCall::readFrom(r);
  // The relay session is the one strict field among the three; the revision and the address are
  // only trimmed here.
  std::string relaySessionId = identifierField(r, "relaySessionId");
  return Request{.call = std::move(call),
                 .relaySessionId = std::move(relaySessionId),
                 .sourceRevision = trimmedText(r, "sourceRevision"),
                 .publicUrl = trimmedText(r, "publicUrl")};
}

Value ReportLivePreviewFailure::Request::toMap() const {
  FieldWriter writer(6);
  call.writeTo(writer);
  // The wire key differs from the member's name; fromMap reads the same "failureRivu", so the two
  // strings must change together.
  return writer.text("failureRivu", failureCode).text("failureMessage", failureMessage).take();
}

ReportLivePreviewFailure::Request ReportLivePreviewFailure::Request::fromMap(const Value& map) {
  const FieldReader r = payloadReader(map);
  LivePreviewHostCall call = LivePreviewHostCall::readFrom(r);
  std::string failureCode = trimmedText(r, "failureRivu");
  return Request{.call = std::move(call),
                 .failureCode = std::move(failureCode),
                 .failureMessage = trimmedText(r, "failureMessage")};
}

namespace {

// Absent or blank reads absent, as a request without it; anything else must be an identifier.
std::optional<std::string> previewChoiceField(const FieldReader& r, const char* key) {
  // The blank test comes first because identifierField alone would refuse a blank. With it, " "
  // gives absent, " s1 " gives "s1", and "a/b" still fails.
  if (!optionalTrimmedText(r, key)) return std::nullopt;
  return identifierField(r, key);
}

}  // namespace

Value RequestLivePreview::Request::toMap() const {
  // Six keys at most; a surface or host that is not chosen leaves its key out, down to four.
  return FieldWriter(6)
      .text("organizationId", organizationId)
      .text("projectId", projectId)
      .textIfPresent("surfaceId", surfaceId)
      .textIfPresent("hostId", hostId)
      .text("idempotencyKey", idempotencyKey)
      .flag("keepAlive", keepAlive)
      .take();
}

RequestLivePreview::Request RequestLivePreview::Request::fromMap(const Value& map) {
  const FieldReader r = payloadReader(map);
  return Request{.organizationId = identifierField(r, "organizationId"),
                 .projectId = identifierField(r, "projectId"),
                 .surfaceId = previewChoiceField(r, "surfaceId"),
                 .hostId = previewChoiceField(r, "hostId"),
                 .idempotencyKey = identifierField(r, "idempotencyKey"),
                 .keepAlive = r.flag("keepAlive")};
}

// Serves both the link and the access callable, so a change to this map changes both requests.
Value LivePreviewRequestOfMember::toMap() const {
  return FieldWriter(1).text("requestId", requestId).take();
}

LivePreviewRequestOfMember LivePreviewRequestOfMember::fromMap(const Value& map) {
  return LivePreviewRequestOfMember{.requestId = identifierField(payloadReader(map), "requestId")};
}

Value StopLivePreview::Request::toMap() const {
  FieldWriter writer(4);
  // With a launch the map has four keys, without one just the request id; fromMap tells the two
  // kinds of stop apart by this.
  if (launch) launch->writeTo(writer, LivePreviewHostCall::kSessionKey);
  return writer.text("requestId", requestId).take();
}

StopLivePreview::Request StopLivePreview::Request::fromMap(const Value& map) {
  const FieldReader r = payloadReader(map);
  Request request;
  // A proof marks the host's own stop.
  if (map.contains("hostProof")) {
    // Presence alone decides: a null or malformed "hostProof" fails here instead of passing as a
    // member's stop, while a payload with "hostId" but no proof is read as a member's.
    request.launch = HostLaunch::readFrom(r, LivePreviewHostCall::kSessionKey);
  }
  request.requestId = identifierField(r, "requestId");
  return request;
}

Value RedeemLivePreviewAccess::Request::toMap() const {
  FieldWriter writer(4);
  launch.writeTo(writer, LivePreviewHostCall::kSessionKey);
  return writer.text("capability", capability).take();
}

RedeemLivePreviewAccess::Request RedeemLivePreviewAccess::Request::fromMap(const Value& map) {
  const FieldReader r = payloadReader(map);
  HostLaunch launch = HostLaunch::readFrom(r, LivePreviewHostCall::kSessionKey);
  // The capability is only trimmed, so an unknown or blank one gets past this reader and is left
  // to the code that redeems it.
  return Request{.launch = std::move(launch), .capability = trimmedText(r, "capability")};
}

Value VerifyPreviewBrowser::Request::toMap() const {
  return FieldWriter(3)
      .text("organizationId", organizationId)
      .text("projectId", projectId)
      .text("surfaceId", surfaceId)
      .take();
}

VerifyPreviewBrowser::Request VerifyPreviewBrowser::Request::fromMap(const Value& map) {
  const FieldReader r = payloadReader(map);
  // All three ids are required here, unlike in RequestLivePreview, where the surface may be left
  // to the default.
  return Request{.organizationId = identifierField(r, "organizationId"),
                 .projectId = identifierField(r, "projectId"),
                 .surfaceId = identifierField(r, "surfaceId")};
}

}  // namespace trevix::contract
