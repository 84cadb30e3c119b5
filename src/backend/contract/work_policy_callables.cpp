/*
 * Converts the two work policy calls between their structs and Value maps. Both requests read
 * their policy names as plain texts, without judging them, and both answers pass through
 * storedPolicyOf, which accepts a policy either wrapped under "policy" or bare. Writing an answer
 * uses the wrapped form.
 */
#include "backend/contract/work_policy_callables.h"

#include "backend/contract/callable.h"
#include "backend/contract/contract_fields.h"
#include "base/field_reader.h"
#include "base/field_writer.h"

namespace trevix::contract {

namespace {

// Names are read as texts here; which names the backend accepts is the handler's rule.
std::string workPolicyText(const FieldReader& r, const char* key) {
  // An absent name becomes an empty text, so the handler can't tell the two apart.
  return r.optionalText(key).value_or("");
}

Value storedPolicyOf(const Value& map) {
  const FieldReader r = answerReader(map);
  const Value& inner = r.value("policy");
  // For {"policy": {...}} this gives the inner map. If "policy" is missing or is, say, a text, the
  // whole answer is taken as the policy. The result is a copy, so it may outlive the map it was
  // read from.
  return inner.is_object() ? inner : map;
}

}  // namespace

Value SetOrganizationWorkPolicy::Request::toMap() const {
  return FieldWriter(4)
      .text("organizationId", organizationId)
      .text("ticketMergePolicy", ticketMergePolicy)
      .optionalText("mainChatQuickFixMergePolicy", mainChatQuickFixMergePolicy)
      .text("idempotencyKey", idempotencyKey)
      .take();
}

SetOrganizationWorkPolicy::Request SetOrganizationWorkPolicy::Request::fromMap(const Value& map) {
  const FieldReader r = payloadReader(map);
  // The quick-fix policy stays optional, because falling back to an empty text would lose the
  // meaning "keep the stored one".
  return Request{.organizationId = identifierField(r, "organizationId"),
                 .ticketMergePolicy = workPolicyText(r, "ticketMergePolicy"),
                 .mainChatQuickFixMergePolicy = r.optionalText("mainChatQuickFixMergePolicy"),
                 .idempotencyKey = r.optionalText("idempotencyKey").value_or("")};
}

Value SetOrganizationWorkPolicy::Answer::toMap() const {
  return FieldWriter(1).value("policy", policy).take();
}

SetOrganizationWorkPolicy::Answer SetOrganizationWorkPolicy::Answer::fromMap(const Value& map) {
  return Answer{.policy = storedPolicyOf(map)};
}

Value ResolveAutomaticMergeConsent::Request::toMap() const {
  return FieldWriter(6)
      .text("organizationId", organizationId)
      .text("decision", decision)
      .text("consentVersion", consentVersion)
      .text("ticketMergePolicy", ticketMergePolicy)
      .text("mainChatQuickFixMergePolicy", mainChatQuickFixMergePolicy)
      .text("idempotencyKey", idempotencyKey)
      .take();
}

ResolveAutomaticMergeConsent::Request ResolveAutomaticMergeConsent::Request::fromMap(
    const Value& map) {
  const FieldReader r = payloadReader(map);
  // Here the quick-fix policy is a plain text: leaving it out gives an empty name, not a request
  // to keep the stored policy.
  return Request{.organizationId = identifierField(r, "organizationId"),
                 .decision = workPolicyText(r, "decision"),
                 .consentVersion = workPolicyText(r, "consentVersion"),
                 .ticketMergePolicy = workPolicyText(r, "ticketMergePolicy"),
                 .mainChatQuickFixMergePolicy = workPolicyText(r, "mainChatQuickFixMergePolicy"),
                 .idempotencyKey = r.optionalText("idempotencyKey").value_or("")};
}

Value ResolveAutomaticMergeConsent::Answer::toMap() const {
  return FieldWriter(1).value("policy", policy).take();
}

ResolveAutomaticMergeConsent::Answer ResolveAutomaticMergeConsent::Answer::fromMap(
    const Value& map) {
  return Answer{.policy = storedPolicyOf(map)};
}

}  // namespace trevix::contract
