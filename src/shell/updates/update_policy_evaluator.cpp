/*
 * Rates the running build against a release policy and checks that the release the native updater
 * picked is the one the policy names. The rating tests the minimum supported version first and
 * looks for a newer release only after that, so a build that is too old stays incompatible
 * whatever is on offer. The mismatch check is separate: it reads the snapshot's update fields
 * instead of the current version, and the first failing test supplies the message. No state is
 * kept between calls.
 */
#include "shell/updates/update_policy_evaluator.h"

#include "base/text.h"
#include "models/rivu_app_release_policy.h"
#include "shell/updates/update_snapshot.h"
#include "shell/updates/update_version.h"

#include <QtCore/QString>
#include <QtCore/QUrl>

namespace trevix {

namespace {

std::string normalisedChannel(std::string_view channel) {
  return text::toLower(text::trim(channel));
}

std::string_view channelName(UpdateChannel channel) {
  return channel == UpdateChannel::beta ? "beta" : "stable";
}

bool isHttpsAddress(const std::string& address) {
  const QUrl url(QString::fromStdString(address), QUrl::StrictMode);
  return url.isValid() && url.scheme() == QStringLiteral("https");
}

}  // namespace

UpdateRequirement UpdatePolicyEvaluator::evaluate(const UpdateSnapshot& snapshot, Instant now,
                                                  const RivuAppReleasePolicy& policy) {
  if (policy.platform != "macos" || policy.distribution != "direct") {
    return UpdateRequirement::none;
  }
  const UpdateVersion minimum = UpdateVersion::parse(policy.minimumSupportedVersion.value_or(""));
  // A minimum without a readable core sets no lower limit, and its build number is then ignored
  // too.
  if (minimum.hasCore()) {
    const UpdateVersion current = UpdateVersion::parse(snapshot.currentVersion);
    // An unreadable current version counts as below the minimum.
    const int comparison = current.hasCore() ? current.compareTo(minimum) : -1;
    if (comparison < 0) return UpdateRequirement::incompatible;
    // The build number only breaks a tie. With minimum 2.1.0 build 40, version 2.1 build 39 is
    // incompatible, while 2.2 build 1 passes.
    if (comparison == 0 &&
        isBuildBelow(snapshot.currentBuildNumber, policy.minimumSupportedBuildNumber)) {
      return UpdateRequirement::incompatible;
    }
  }
  if (hasNewerRelease(snapshot, policy)) {
    // Mandatory matters only while a newer release exists; once it is installed, the same policy
    // asks for nothing.
    return policy.isMandatoryAt(now) ? UpdateRequirement::required : UpdateRequirement::standard;
  }
  return UpdateRequirement::none;
}

bool UpdatePolicyEvaluator::hasNewerRelease(const UpdateSnapshot& snapshot,
                                            const RivuAppReleasePolicy& policy) {
  const UpdateVersion latest = UpdateVersion::parse(policy.latestVersion);
  if (!latest.hasCore()) return false;
  const UpdateVersion current = UpdateVersion::parse(snapshot.currentVersion);
  if (!current.hasCore()) return true;
  const int comparison = latest.compareTo(current);
  if (comparison != 0) return comparison > 0;
  const auto byBuild =
      compareWholeNumbers(policy.latestBuildNumber.value_or(""), snapshot.currentBuildNumber);
  // Equal versions with an unreadable build on either side do not count as newer.
  return byBuild && *byBuild > 0;
}

bool UpdatePolicyEvaluator::isBuildBelow(std::string_view currentBuild,
                                         const std::optional<std::string>& minimumBuild) {
  const std::string minimum = minimumBuild.value_or("");
  // Comparing the minimum with itself gives no result exactly when it is not a whole number, so
  // this is a parse test.
  if (!compareWholeNumbers(minimum, minimum)) return false;
  const auto comparison = compareWholeNumbers(currentBuild, minimum);
  return !comparison || *comparison < 0;
}

std::optional<std::string> UpdatePolicyEvaluator::selectedReleaseMismatch(
    const UpdateSnapshot& snapshot, const RivuAppReleasePolicy& policy) {
  const std::string updateVersion = snapshot.updateVersion.value_or("");
  const std::string updateBuild = snapshot.updateBuildNumber.value_or("");
  if (text::isBlank(updateVersion) || text::isBlank(updateBuild)) {
    return "Sparkle has not selected a release item.";
  }
  const UpdateVersion selected = UpdateVersion::parse(updateVersion);
  const UpdateVersion latest = UpdateVersion::parse(policy.latestVersion);
  // Versions are compared by value, not as text: a selected "2.1" matches a policy's "2.1.0".
  if (!selected.hasCore() || !latest.hasCore() || selected.compareTo(latest) != 0) {
    return "Sparkle selected a release version that does not match policy.";
  }
  const auto byBuild = compareWholeNumbers(updateBuild, policy.latestBuildNumber.value_or(""));
  if (!byBuild || *byBuild != 0) {
    return "Sparkle selected a release build that does not match policy.";
  }
  const std::string policyChannel = normalisedChannel(policy.channel);
  // Tests the channel the updater is set to; the next test covers the channel of the selected
  // item, where an absent value is also a mismatch.
  if (channelName(snapshot.channel) != policyChannel) {
    return "Sparkle is configured for a different release channel.";
  }
  if (!snapshot.updateChannel || normalisedChannel(*snapshot.updateChannel) != policyChannel) {
    return "Sparkle selected an update from a different release channel.";
  }
  const std::string policyFeed = text::trim(policy.updateFeedUrl.value_or(""));
  // Only the policy's address needs the https test, since the snapshot's must then equal it. That
  // comparison is exact apart from outer whitespace, so a trailing slash makes a difference.
  if (!isHttpsAddress(policyFeed) || text::trim(snapshot.feedUrl) != policyFeed) {
    return "Sparkle selected an update from a feed that does not match policy.";
  }
  return std::nullopt;
}

}  // namespace trevix
