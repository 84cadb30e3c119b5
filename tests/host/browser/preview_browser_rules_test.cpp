// The embedded preview browser's rules without a browser engine: stores by profile, the origin
// rule, "load"'s addresses, links and new windows, camera and microphone grants, and the page's
// camera requests and replies.

#include "browser/preview_browser_rules.h"

#include "base/channels/channel_error.h"
#include "base/crypto.h"
#include "base/value.h"
#include "support/error_matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace trevix::test {
namespace preview_browser_rules_test {

// QUrl lowers the case of scheme and host while parsing and gives an invalid or empty URL for bad
// text instead of throwing. Cases about the address exactly as written therefore pass raw text,
// not this helper's result.
QUrl url(const char* text) {
  return QUrl(QString::fromUtf8(text));
}

// A profile that already is a UUID keeps its value and only changes to lower case, so two
// spellings of one UUID name the same store.
TEST(PreviewBrowserRulesTest, AProfileNamesItsStoreByUuidOrByItsDigest) {
  EXPECT_EQ(previewBrowserStoreId("6F9619FF-8B86-D011-B42D-00C04FC964FF"),
            "6f9619ff-8b86-d011-b42d-00c04fc964ff");
  // Any other text: the digest's first 16 bytes as they are, no version bits set.
  const std::string digest = toHex(sha256Raw("http://127.0.0.1:5173"));
  // Cuts the first 32 of the digest's 64 hex digits into the 8-4-4-4-12 groups of a UUID; 32
  // digits are 16 bytes.
  const std::string expected = digest.substr(0, 8) + "-" + digest.substr(8, 4) + "-" +
                               digest.substr(12, 4) + "-" + digest.substr(16, 4) + "-" +
                               digest.substr(20, 12);
  EXPECT_EQ(previewBrowserStoreId("http://127.0.0.1:5173"), expected);
  EXPECT_EQ(previewBrowserStoreId("http://127.0.0.1:5173"),
            previewBrowserStoreId("http://127.0.0.1:5173"));
  EXPECT_NE(previewBrowserStoreId("a"), previewBrowserStoreId("b"));
  // A UUID in braces is not the standard text form: it is hashed.
  EXPECT_NE(previewBrowserStoreId("{6f9619ff-8b86-d011-b42d-00c04fc964ff}"),
            "6f9619ff-8b86-d011-b42d-00c04fc964ff");
  // An empty profile still gets an id of full length: 32 digits and four hyphens.
  EXPECT_EQ(previewBrowserStoreId("").size(), 36u);
}

TEST(PreviewBrowserRulesTest, OriginsCompareSchemeHostAndDefaultedPort) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8080/a", "http://127.0.0.1:8080/b?x#y", true},
      {"HTTP://Example.com/", "http://example.COM:80/", true},
      {"https://example.com/", "https://example.com:443/x", true},
      {"https://example.com/", "http://example.com/", false},
      {"http://example.com:81/", "http://example.com/", false},
      {"http://a.example/", "http://b.example/", false},
      {"mailto:x@example.com", "mailto:x@example.com", false},
      {"file:///tmp/a", "file:///tmp/a", false},
      {"http://example.com/", "about:blank", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isPreviewSameOrigin(url(c.a), url(c.b)), c.same) << c.a << " " << c.b;
}

TEST(PreviewBrowserRulesTest, LoadTakesOnlyHttpAddressesAsWritten) {
  EXPECT_EQ(previewLoadAddress(Value("http://127.0.0.1:5173/?a=1")),
            url("http://127.0.0.1:5173/?a=1"));
  EXPECT_EQ(previewLoadAddress(Value("https://example.com/")), url("https://example.com/"));
  for (const Value& refused : {Value("HTTP://127.0.0.1/"), Value("Https://example.com/"),
                               Value("file:///etc/passwd"), Value(""), Value("javascript:1"),
                               Value("http://"), Value("not an address"), Value(42), Value()}) {
    EXPECT_THAT([&] { previewLoadAddress(refused); }, ThrowsCode("invalid-url")) << refused.dump();
  }
}

// The two flags say whether the user followed a link and whether the main frame navigates. A link
// leaves the view only when both hold and the target has another origin; javascript: stays even
// then.
TEST(PreviewBrowserRulesTest, LinksToOtherOriginsAndNewWindowsGoWhereTheyShould) {
  const QUrl current = url("http://127.0.0.1:5173/app");
  EXPECT_TRUE(previewLinkLeavesView(url("https://example.com/"), true, true, current));
  // A mailto: address is never of the page's origin, so it goes out like a foreign site.
  EXPECT_TRUE(previewLinkLeavesView(url("mailto:a@example.com"), true, true, current));
  EXPECT_FALSE(previewLinkLeavesView(url("http://127.0.0.1:5173/other"), true, true, current));
  EXPECT_FALSE(previewLinkLeavesView(url("https://example.com/"), true, false, current))
      << "a sub-frame navigates in place";
  EXPECT_FALSE(previewLinkLeavesView(url("https://example.com/"), false, true, current))
      << "only a link the user followed";
  EXPECT_FALSE(previewLinkLeavesView(url("javascript:alert(1)"), true, true, current));

  struct Case {
    const char* target;
    bool userInitiated;
    PreviewNewWindow decision;
  };
  // The page's own origin and about:blank load in place without a user's action. Other web
  // addresses and tel: need one to reach the desktop, and javascript:, file:, data: and an empty
  // target are dropped even with one.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:5173/next", false, PreviewNewWindow::loadInPlace},
      {"about:blank", false, PreviewNewWindow::loadInPlace},
      {"https://example.com/", true, PreviewNewWindow::openOnDesktop},
      {"https://example.com/", false, PreviewNewWindow::drop},
      {"tel:+15550100", true, PreviewNewWindow::openOnDesktop},
      {"javascript:alert(document.cookie)", true, PreviewNewWindow::drop},
      {"file:///etc/passwd", true, PreviewNewWindow::drop},
      {"data:text/html,hi", true, PreviewNewWindow::drop},
      {"", true, PreviewNewWindow::drop},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(previewNewWindowDecision(url(c.target), c.userInitiated, current), c.decision)
        << c.target;
  }
  // With no current page nothing can be of the same origin, so an address that would load in place
  // above goes to the desktop instead.
  EXPECT_EQ(previewNewWindowDecision(url("http://127.0.0.1:5173/"), true, QUrl()),
            PreviewNewWindow::openOnDesktop);
}

TEST(PreviewBrowserRulesTest, CameraAndMicrophoneNeedAccessTheLoadedOriginAndConsent) {
  // The baseline meets every condition at once. Its three addresses differ only in their path,
  // which the origin rule ignores.
  const PreviewMediaRequest granted{.requestOrigin = url("http://127.0.0.1:5173"),
                                    .cameraOrMicrophone = true,
                                    .mediaAccessEnabled = true,
                                    .mediaOrigin = url("http://127.0.0.1:5173/"),
                                    .current = url("http://127.0.0.1:5173/page"),
                                    .consent = true};
  EXPECT_TRUE(previewMediaGranted(granted));
  struct Refusal {
    const char* why;
    PreviewMediaRequest request;
  };
  std::vector<Refusal> refusals;
  // Copies the granted request and spoils one field, so each refusal shows that this single
  // condition is enough to deny access. Changes do not add up from case to case.
  auto with = [&](const char* why, auto change) {
    PreviewMediaRequest request = granted;
    change(request);
    refusals.push_back({why, request});
  };
  with("access off", [](PreviewMediaRequest& r) { r.mediaAccessEnabled = false; });
  with("another origin asks", [](PreviewMediaRequest& r) { r.requestOrigin = url("http://127.0.0.1:9"); });
  with("the page left the origin", [](PreviewMediaRequest& r) { r.current = url("https://example.com/"); });
  with("nothing loaded", [](PreviewMediaRequest& r) { r.mediaOrigin.reset(); });
  // An unset consent means the user has not answered yet, and it refuses just as an explicit no
  // does.
  with("not asked yet", [](PreviewMediaRequest& r) { r.consent.reset(); });
  with("the user refused", [](PreviewMediaRequest& r) { r.consent = false; });
  with("the screen", [](PreviewMediaRequest& r) { r.cameraOrMicrophone = false; });
  for (const Refusal& refusal : refusals) EXPECT_FALSE(previewMediaGranted(refusal.request)) << refusal.why;
  // The key spells out the default port and drops the path, so every address of one origin gives
  // the same text.
  EXPECT_EQ(previewOriginKey(url("HTTPS://Example.com/x")), "https://example.com:443");
}

TEST(PreviewBrowserRulesTest, CameraRequestsAreReadStrictlyAndAnsweredAsJson) {
  // JSON numbers may arrive as doubles: 3.0 is a whole number and is read as 3, while 1.5 below is
  // refused.
  const auto request = previewCameraRequest(
      Value{{"documentId", "1-2-3-4"}, {"id", 3.0}, {"operation", "camera"}});
  ASSERT_TRUE(request);
  EXPECT_EQ(request->id, 3);
  const std::string script = previewCameraReplyScript(*request, true);
  EXPECT_THAT(script, ::testing::StartsWith("window.TrevixPreviewMediaPermissions?.receive({"));
  EXPECT_THAT(script, ::testing::EndsWith(");"));
  // Takes the JSON argument out of the call: the text up to and including the opening bracket is
  // 46 characters and the closing ");" is 2, hence size minus 48.
  const Value reply = parseJson(script.substr(46, script.size() - 48));
  EXPECT_EQ(reply, (Value{{"documentId", "1-2-3-4"}, {"id", 3}, {"allowed", true}}));

  // One fault each: not an object, a fractional id, a document id of 65 characters, an id given as
  // text, no operation, no document id. The reader returns nothing for these instead of throwing.
  for (const Value& refused :
       {Value("camera"), Value{{"documentId", "d"}, {"id", 1.5}, {"operation", "camera"}},
        Value{{"documentId", std::string(65, 'x')}, {"id", 1}, {"operation", "camera"}},
        Value{{"documentId", "d"}, {"id", "1"}, {"operation", "camera"}},
        Value{{"documentId", "d"}, {"id", 1}}, Value{{"id", 1}, {"operation", "camera"}}}) {
    EXPECT_FALSE(previewCameraRequest(refused)) << refused.dump();
  }
  // The caller's script comes after the globals, so they are already defined when it runs.
  EXPECT_THAT(previewBrowserGlobalsScript("window.mine=1;"),
              ::testing::EndsWith("TrevixPreviewReadiness.postMessage(m)};window.mine=1;"));
}

}  // namespace preview_browser_rules_test
}  // namespace trevix::test
