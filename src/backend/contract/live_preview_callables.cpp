#include "backend/contract/live_preview_callables.h"

#include "backend/contract/callable.h"
#include "backend/contract/contract_fields.h"
#include "base/field_reader.h"
#include "base/field_writer.h"

namespace trevix::contract {

void LivePreviewHostCall::writeTo(FieldWriter& writer) const {
  launch.writeTo(writer, kSessionKey);
  writer.text("requestId", requestId);
}

LivePreviewHostCall LivePreviewHostCall::readFrom(const FieldReader& r) {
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
  return Request{.call = LivePreviewHostCall::readFrom(payloadReader(map))};
}

Value ReportLivePreviewProgress::Request::toMap() const {
  FieldWriter writer(5);
  call.writeTo(writer);
  return writer.text("phase", phase).take();
}

ReportLivePreviewProgress::Request ReportLivePreviewProgress::Request::fromMap(const Value& map) {
  const FieldReader r = payloadReader(map);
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
  std::string relaySessionId = identifierField(r, "relaySessionId");
  return Request{.call = std::move(call),
                 .relaySessionId = std::move(relaySessionId),
                 .sourceRevision = trimmedText(r, "sourceRevision"),
                 .publicUrl = trimmedText(r, "publicUrl")};
}

Value ReportLivePreviewFailure::Request::toMap() const {
  FieldWriter writer(6);
  call.writeTo(writer);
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

}  // namespace trevix::contract
