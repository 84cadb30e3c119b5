// The rules of the web preview and startup windows that need no window: identities and keys,
// the channel arguments, the frames, and the environment handed to the page.

#include "web/preview_startup_arguments.h"
#include "web/web_preview_arguments.h"
#include "web/web_preview_identity.h"
#include "web/web_preview_page_scripts.h"
#include "web/web_preview_window_geometry.h"

#include "base/channels/channel_error.h"
#include "base/crypto.h"
#include "base/text.h"
#include "base/value.h"

#include <QtCore/QBuffer>
#include <QtGui/QImage>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace trevix::test {
namespace web_preview_rules_test {

// A complete and valid set of arguments for a phone window. Tests change one thing in a copy, so a
// failure can only come from that change.
Value identityArguments() {
  return Value{{"identity",
                {{"instanceId", "run-1"},
                 {"organizationId", "org"},
                 {"projectId", "p1"},
                 {"surfaceId", "web"},
                 {"sourceRevision", "rev-1"}}},
               {"presentation", "phone"}};
}

// The code ("" for an identity error) and sentence of what `work` throws, or "ok".
std::string failureOf(const std::function<void()>& work) {
  // Other kinds of exception are not caught here and fail the test by themselves, so "ok" means
  // that the work threw nothing at all.
  try {
    work();
  } catch (const ChannelError& error) {
    return error.code() + ": " + error.message();
  } catch (const Error& error) {
    return error.code() + ": " + error.message();
  }
  return "ok";
}

std::string pngBytes() {
  // Encodes a real image, because the icon checks look at the content: the bytes of "not png" are
  // refused.
  QImage image(2, 2, QImage::Format_ARGB32);
  image.fill(Qt::red);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  // An image can only be saved into a device that is already open for writing.
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes.toStdString();
}

// Makes a value of the binary kind, which is distinct from a text with the same bytes.
Value binary(const std::string& bytes) {
  return Value::binary(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

TEST(WebPreviewIdentity, ArgumentsAreReadByTheirRules) {
  const std::string long512(512, 'x');
  // Each change is applied to a fresh copy of the valid arguments, so the rows do not depend on
  // their order.
  struct Case {
    const char* name;
    std::function<void(Value&)> change;
    std::string expected;
  };
  // Expected sentences begin with ": " because identity errors carry no code. The length limit
  // applies after trimming, so a text of spaces counts as empty. Capitals in the presentation are
  // accepted but a space before it is not, and a presentation that is not text is no failure.
  const std::vector<Case> cases = {
      {"nested map wins and presentation is top level",
       [](Value& a) {
         a["instanceId"] = "top";
         a["identity"]["presentation"] = "desktop";
       },
       "ok"},
      {"spaces trimmed", [](Value& a) { a["identity"]["instanceId"] = "  run-1 \n"; }, "ok"},
      {"512 characters", [&](Value& a) { a["identity"]["projectId"] = long512; }, "ok"},
      {"512 perceived characters of several bytes",
       [](Value& a) {
         // Each round adds one letter with a combining accent: one character to a reader, but two
         // code points and three bytes. The text has 1536 bytes and still counts as 512
         // characters.
         std::string text;
         for (int i = 0; i < 512; ++i) text += "e\u0301";
         a["identity"]["projectId"] = text;
       },
       "ok"},
      {"513 characters", [&](Value& a) { a["identity"]["projectId"] = long512 + "y"; },
       ": Web preview identity projectId must contain 1\u2013512 characters."},
      {"only spaces", [](Value& a) { a["identity"]["surfaceId"] = "   "; },
       ": Web preview identity surfaceId must contain 1\u2013512 characters."},
      {"a number", [](Value& a) { a["identity"]["organizationId"] = 5; },
       ": Web preview identity requires organizationId."},
      {"missing revision", [](Value& a) { a["identity"].erase("sourceRevision"); },
       ": Web preview identity requires sourceRevision."},
      {"capitals", [](Value& a) { a["presentation"] = "PHONE"; }, "ok"},
      {"leading space", [](Value& a) { a["presentation"] = " phone"; },
       ": Web preview presentation must be phone or desktop."},
      {"number presentation", [](Value& a) { a["presentation"] = 3; }, "ok"},
  };
  for (const Case& c : cases) {
    Value arguments = identityArguments();
    c.change(arguments);
    EXPECT_EQ(failureOf([&] { webPreviewIdentityFromArguments(arguments); }), c.expected)
        << c.name;
  }

  // The two places are ranked differently. For the instance the nested map wins over the top
  // level, and its value is trimmed; for the presentation the top level wins.
  Value arguments = identityArguments();
  arguments["instanceId"] = "top";
  arguments["identity"]["instanceId"] = " run-1 ";
  arguments["identity"]["presentation"] = "desktop";
  const WebPreviewWindowIdentity identity = webPreviewIdentityFromArguments(arguments);
  EXPECT_EQ(identity.instanceId, "run-1");
  EXPECT_EQ(identity.presentation, "phone");
  // A number at the top level is passed over, and the answer is then desktop.
  arguments["presentation"] = 3;
  EXPECT_EQ(webPreviewIdentityFromArguments(arguments).presentation, "desktop");
}

TEST(WebPreviewIdentity, KeysAndDataStoresFollowTheirFields) {
  const WebPreviewWindowIdentity identity = webPreviewIdentityFromArguments(identityArguments());
  // The key is a JSON array of five fields, so quotes keep neighbouring fields apart. The source
  // revision is left out on purpose of the comparison: a newer revision of the same surface has to
  // find the window that is already open.
  EXPECT_EQ(webPreviewWindowKey(identity), R"(["run-1","org","p1","web","phone"])");
  const Value map = webPreviewIdentityMap(identity);
  EXPECT_EQ(map["sourceRevision"], "rev-1");
  EXPECT_EQ(map["key"], webPreviewWindowKey(identity));

  WebPreviewWindowIdentity newer = identity;
  newer.sourceRevision = "rev-2";
  EXPECT_TRUE(identity.sameWindow(newer));
  EXPECT_EQ(webPreviewWindowKey(newer), webPreviewWindowKey(identity));
  // The presentation does count, so a phone and a desktop window of the same surface exist side by
  // side.
  WebPreviewWindowIdentity desktop = identity;
  desktop.presentation = "desktop";
  EXPECT_FALSE(identity.sameWindow(desktop));
  EXPECT_NE(webPreviewWindowKey(desktop), webPreviewWindowKey(identity));

  // The digest of "3:org2:p13:web", its first 16 bytes unchanged.
  std::string hex = text::toUpper(sha256Hex("3:org2:p13:web").substr(0, 32));
  // The 32 hex digits are cut into groups of 8, 4, 4, 4 and 12, the written form of a UUID. The
  // digest's input puts its length before each field: "org" becomes "3:org" and "p1" becomes
  // "2:p1".
  const std::string store = webPreviewWebsiteDataStoreId(identity);
  EXPECT_EQ(store, hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
                       hex.substr(16, 4) + "-" + hex.substr(20));
  // Neither the run nor the presentation enters the digest, so what a page stores is found again
  // by a later run and by the other presentation.
  WebPreviewWindowIdentity other = desktop;
  other.instanceId = "run-2";
  EXPECT_EQ(webPreviewWebsiteDataStoreId(other), store);
  // Shows what the lengths are for. Joined plainly, "a" with "bc" and "ab" with "c" would both
  // start with "abc"; with lengths they are "1:a2:bc" and "2:ab1:c".
  WebPreviewWindowIdentity a = identity;
  a.organizationId = "a";
  a.projectId = "bc";
  WebPreviewWindowIdentity ab = identity;
  ab.organizationId = "ab";
  ab.projectId = "c";
  EXPECT_NE(webPreviewWebsiteDataStoreId(a), webPreviewWebsiteDataStoreId(ab));
}

TEST(WebPreviewIdentity, TheDescriptionReportsWhatIsSet) {
  const WebPreviewWindowIdentity identity = webPreviewIdentityFromArguments(identityArguments());
  const std::string url = "http://127.0.0.1:8080/";
  const std::optional<std::string> none;
  // The last six digits are microseconds. The description keeps three of them, so .123456 is
  // written as .123.
  const Instant created = Instant::fromMicrosecondsSinceEpoch(1'800'000'000'123'456);
  const Value bare = webPreviewDescriptionMap({identity, url, {}, {}, created, {}, none});
  // A viewport that is not set is reported as 0, while a missing load time or failure leaves its
  // key out altogether.
  EXPECT_EQ(bare["viewportWidth"], 0);
  EXPECT_EQ(bare["viewportHeight"], 0);
  // There is no separate flag for this: it follows from whether a load time is given.
  EXPECT_EQ(bare["loaded"], false);
  EXPECT_EQ(bare["createdAt"], "2027-01-15T08:00:00.123Z");
  EXPECT_FALSE(bare.contains("loadedAt"));
  EXPECT_FALSE(bare.contains("lastFailure"));

  const std::optional<std::string> failure = "The Preview page could not load.";
  const Value full =
      webPreviewDescriptionMap({identity, url, 390.5, 843.4, created, created, failure});
  // Sizes are rounded to the nearest whole number, with the half going up: 390.5 becomes 391 and
  // 843.4 becomes 843.
  EXPECT_EQ(full["viewportWidth"], 391);
  EXPECT_EQ(full["viewportHeight"], 843);
  EXPECT_EQ(full["loaded"], true);
  EXPECT_EQ(full["loadedAt"], "2027-01-15T08:00:00.123Z");
  EXPECT_EQ(full["lastFailure"], *failure);
  EXPECT_EQ(full["url"], url);
  EXPECT_EQ(full["identity"]["key"], webPreviewWindowKey(identity));
}

TEST(WebPreviewArguments, OnlyLoopbackAddressesWithoutCredentialsOrFragmentsPass) {
  const std::string refused =
      "web_preview_loopback_url_required: Web previews require an HTTP loopback URL without "
      "credentials or a fragment.";
  // An address in numbers must have four parts, none empty or above 255, and begin with 127. The
  // scheme and the host name are compared without regard to case. Whatever is wrong, even a value
  // that is not text, gets the same sentence.
  const std::vector<std::pair<Value, bool>> cases = {
      {"http://127.0.0.1:8080/app/index.html?x=1", true},
      {"https://LOCALHOST/", true},
      {"HTTP://localhost:5000", true},
      {"http://[::1]:8080/", true},
      {"http://127.+0.0.1/", true},
      {"http://127.0.0.1.5/", false},
      {"http://127.0.0.256/", false},
      {"http://127..0.1/", false},
      {"http://10.0.0.1/", false},
      {"http://128.0.0.1/", false},
      {"http://user@127.0.0.1/", false},
      {"http://user:pw@localhost/", false},
      {"http://127.0.0.1/#top", false},
      {"ftp://127.0.0.1/", false},
      {"http:///path", false},
      {"not a url", false},
      {5, false},
  };
  for (const auto& [value, accepted] : cases) {
    std::string answer;
    const std::string result = failureOf([&] { answer = requireLoopbackUrl(value); });
    EXPECT_EQ(result, accepted ? "ok" : refused) << value.dump();
    // The address comes back exactly as it was given, capitals included, and not in a normalised
    // form.
    if (accepted) EXPECT_EQ(answer, value.get<std::string>());
  }
}

TEST(WebPreviewArguments, ViewportsAndSafeAreasAreCheckedBeforeRounding) {
  struct Case {
    Value arguments;
    std::string presentation;
    std::string expected;  // "width x height" or the failure
  };
  // The limits apply to the number as given and rounding comes after. A width of 319.6 is refused
  // although it would round to 320, while 320.4 passes and becomes 320. A safe area that holds
  // text counts as missing; one that lacks a side or has a negative one counts as invalid.
  const std::vector<Case> cases = {
      {Value::object(), "desktop", "1280x720"},
      {{{"viewportWidth", 320.4}, {"viewportHeight", 240}}, "desktop", "320x240"},
      {{{"viewportWidth", 1280.5}}, "desktop", "1281x720"},
      {{{"viewportWidth", 319.6}}, "desktop",
       "invalid_web_preview_request: Web preview width must be between 320 and 4096."},
      {{{"viewportHeight", 5000}}, "desktop",
       "invalid_web_preview_request: Web preview height must be between 240 and 2160."},
      {{{"viewportWidth", "wide"}}, "desktop",
       "invalid_web_preview_request: Web preview width must be numeric."},
      {{{"safeAreaInsets", {{"left", 0}, {"top", 62}, {"right", 0}, {"bottom", 34}}}}, "phone",
       "1280x720"},
      {Value::object(), "phone",
       "invalid_web_preview_request: The phone Preview is missing its device safe area."},
      {{{"safeAreaInsets", {{"left", "0"}}}}, "phone",
       "invalid_web_preview_request: The phone Preview is missing its device safe area."},
      {{{"safeAreaInsets", {{"left", 0}, {"top", 62}, {"right", 0}}}}, "phone",
       "invalid_web_preview_request: The phone Preview safe area is invalid."},
      {{{"safeAreaInsets", {{"left", -1}, {"top", 62}, {"right", 0}, {"bottom", 34}}}}, "phone",
       "invalid_web_preview_request: The phone Preview safe area is invalid."},
      {{{"viewportHeight", 240},
        {"safeAreaInsets", {{"left", 0}, {"top", 120}, {"right", 0}, {"bottom", 120}}}},
       "phone", "invalid_web_preview_request: The phone Preview safe area exceeds its screen."},
      {{{"safeAreaInsets", "ignored"}}, "desktop", "1280x720"},
  };
  for (const Case& c : cases) {
    std::string answer;
    const std::string failure = failureOf([&] {
      // The viewport has to be read first, because the safe area is checked against it. With a
      // height of 240, a top and a bottom of 120 each leave nothing of the screen and are refused.
      const WebPreviewViewport viewport = viewportArguments(c.arguments);
      safeAreaArgument(c.arguments, c.presentation, viewport);
      answer = std::to_string(static_cast<int>(viewport.width)) + "x" +
               std::to_string(static_cast<int>(viewport.height));
    });
    EXPECT_EQ(failure == "ok" ? answer : failure, c.expected) << c.arguments.dump();
  }
  // Row 6 is the phone case with a complete safe area. A row inserted before it moves the index.
  const WebPreviewSafeArea area = safeAreaArgument(
      cases[6].arguments, "phone", viewportArguments(cases[6].arguments));
  EXPECT_EQ(area.top, 62);
  EXPECT_EQ(area.bottom, 34);
}

TEST(WebPreviewArguments, IconsAndTextsFallBackOrFail) {
  const std::string invalid =
      "web_preview_project_icon_invalid: The Preview project icon must be a valid PNG.";
  // A missing icon is fine, but a key that is present must hold a PNG: null is refused just like
  // empty or unreadable bytes.
  EXPECT_EQ(failureOf([] { projectIconArgument(Value::object()); }), "ok");
  EXPECT_EQ(failureOf([] { projectIconArgument({{"projectIconPng", nullptr}}); }), invalid);
  EXPECT_EQ(failureOf([] { projectIconArgument({{"projectIconPng", binary("")}}); }), invalid);
  EXPECT_EQ(failureOf([] { projectIconArgument({{"projectIconPng", binary("not png")}}); }),
            invalid);
  EXPECT_EQ(projectIconArgument({{"projectIconPng", binary(pngBytes())}}), pngBytes());
  // Texts never fail. They are trimmed, and a blank one or a value that is not text gives way to
  // the fallback.
  EXPECT_EQ(textArgument({{"projectName", "  Shop \n"}}, "projectName", "Project"), "Shop");
  EXPECT_EQ(textArgument({{"projectName", " "}}, "projectName", "Project"), "Project");
  EXPECT_EQ(textArgument({{"projectName", 4}}, "projectName", "Project"), "Project");
}

TEST(PreviewStartupArguments, RulesAndClampsAnswerTheirSentences) {
  const std::string failed = std::string(kPreviewStartupFailed) + ": ";
  EXPECT_EQ(failureOf([] { requireStartupArgumentMap(Value::array({1})); }),
            failed + "Preview startup arguments must be a map.");
  // Unlike the optional texts of the web preview, these are required. Null and blank text are told
  // apart by their sentences.
  EXPECT_EQ(requiredStartupText({{"key", "  k:phone "}}, "key", "key"), "k:phone");
  EXPECT_EQ(failureOf([] { requiredStartupText({{"key", nullptr}}, "key", "key"); }),
            failed + "Preview startup key is required.");
  EXPECT_EQ(failureOf([] {
              requiredStartupText({{"projectName", "\n "}}, "projectName", "project name");
            }),
            failed + "Preview startup project name must not be empty.");
  EXPECT_EQ(failureOf([] { startupIconArgument({{"projectIconPng", nullptr}}); }),
            failed + "Preview project icon must be a valid PNG.");
  // Without the key the answer is an empty optional, not a failure.
  EXPECT_FALSE(startupIconArgument(Value::object()));
  // Read by the same rule as in the web preview: capitals are accepted, a leading space is not,
  // and a value that is not text means desktop.
  EXPECT_EQ(startupPresentationArgument({{"presentation", "PHONE"}}), "phone");
  EXPECT_EQ(startupPresentationArgument({{"presentation", 1}}), "desktop");
  EXPECT_EQ(failureOf([] { startupPresentationArgument({{"presentation", " phone"}}); }),
            failed + "Preview presentation must be phone or desktop.");

  struct Case {
    Value arguments;
    std::string presentation;
    std::string expected;
  };
  // Sizes out of range are pulled to the nearest limit here, where the web preview refuses them: a
  // width of 5000 becomes 1920. The lower limits depend on the presentation, so 100 by 100 becomes
  // 320x568 for a phone and 600x420 for a desktop. Infinity is refused before any clamping, which
  // would otherwise turn it into the upper limit.
  const std::vector<Case> cases = {
      {Value::object(), "phone", "433x904"},
      {Value::object(), "desktop", "1280x720"},
      {{{"width", 5000}}, "desktop", "1920x720"},
      {{{"width", 100}, {"height", 100}}, "phone", "320x568"},
      {{{"width", 100}, {"height", 100}}, "desktop", "600x420"},
      {{{"width", nullptr}}, "phone", failed + "Preview dimensions must be numeric."},
      {{{"height", "tall"}}, "phone", failed + "Preview dimensions must be numeric."},
      {{{"width", std::numeric_limits<double>::infinity()}}, "phone",
       failed + "Preview dimensions must be finite."},
  };
  for (const Case& c : cases) {
    std::string answer;
    const std::string failure = failureOf([&] {
      const QSizeF size = startupDimensionArguments(c.arguments, c.presentation);
      answer = std::to_string(static_cast<int>(size.width())) + "x" +
               std::to_string(static_cast<int>(size.height()));
    });
    EXPECT_EQ(failure == "ok" ? answer : failure, c.expected) << c.arguments.dump();
  }
}

TEST(WebPreviewWindowGeometry, ResizeZonesFollowTheCornersAndTheMargins) {
  const QSizeF content(500, 400);
  // The corner holds the edges already found from a rounded corner. When it is set it decides
  // alone, so even a point in the middle of the window resizes.
  struct Case {
    QPointF point;
    QSizeF size;
    WindowEdges corner;
    WindowEdges expected;
  };
  // The y axis points down, so 395 of 400 is near the bottom and 5 is near the top.
  const std::vector<Case> cases = {
      {{5, 395}, content, 0, kEdgeLeft | kEdgeBottom},
      {{250, 200}, content, 0, 0},
      {{495, 5}, content, 0, kEdgeRight | kEdgeTop},
      {{250, 3}, content, 0, kEdgeTop},
      {{250, 200}, content, kEdgeLeft | kEdgeTop, kEdgeLeft | kEdgeTop},
      // Too narrow and too low for both margins: left and bottom win.
      {{6, 6}, QSizeF(12, 12), 0, kEdgeLeft | kEdgeBottom},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resizeEdges(c.point, c.size, c.corner), c.expected)
        << c.point.x() << "," << c.point.y();
  }
  // The toolbar covers x from 400 to 456 and y from 0 to 300. The point (428, 5) is on its top
  // edge but halfway between the corners, so it belongs to neither.
  const QRectF toolbar(400, 0, 56, 300);
  EXPECT_EQ(cornerEdges({405, 5}, toolbar, kToolbarCornerSize), kEdgeLeft | kEdgeTop);
  EXPECT_EQ(cornerEdges({450, 290}, toolbar, kToolbarCornerSize), kEdgeRight | kEdgeBottom);
  EXPECT_EQ(cornerEdges({428, 5}, toolbar, kToolbarCornerSize), 0u);
  EXPECT_EQ(cornerEdges({428, 150}, toolbar, kToolbarCornerSize), 0u);
  EXPECT_EQ(deviceCornerSize(QRectF(0, 0, 400, 800), "phone"), 58);
  EXPECT_EQ(deviceCornerSize(QRectF(0, 0, 400, 800), "desktop"), 26);
  // The corner never takes more than half of the shorter side: for a width of 40 that is 20 and
  // not the phone's 58.
  EXPECT_EQ(deviceCornerSize(QRectF(0, 0, 40, 800), "phone"), 20);
}

TEST(WebPreviewWindowGeometry, FramesStayInsideTheVisibleArea) {
  // The area ends at x = 1920 and y = 1080, and a frame keeps 8 away from each side.
  const QRectF visible(0, 30, 1920, 1050);
  struct Case {
    QRectF frame;
    std::optional<QRectF> area;
    bool exact;
    QRectF expected;
  };
  // The third row is moved to x = 1920 - 8 - 800 = 1112 and y = 1080 - 8 - 600 = 472. The fourth
  // is too large and is cut to 1904 by 1034 before it is placed. An exact frame, or one without a
  // known area, is left as it is.
  const std::vector<Case> cases = {
      {{100, 100, 800, 600}, visible, false, {100, 100, 800, 600}},
      {{-300, 100, 800, 600}, visible, false, {8, 100, 800, 600}},
      {{1500, 900, 800, 600}, visible, false, {1112, 472, 800, 600}},
      {{0, 0, 3000, 2000}, visible, false, {8, 38, 1904, 1034}},
      {{-300, -300, 3000, 2000}, visible, true, {-300, -300, 3000, 2000}},
      {{-300, 100, 800, 600}, std::nullopt, false, {-300, 100, 800, 600}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(constrainedFrame(c.frame, c.area, c.exact), c.expected) << c.frame.x();
  }
  // Left and bottom grow the window 30 to the left and 20 down, keeping its top-right corner.
  const QRectF start(200, 100, 600, 500);
  EXPECT_EQ(resizedFrame(start, {-30, 20}, kEdgeLeft | kEdgeBottom, {400, 300}, {2000, 2000}),
            QRectF(170, 100, 630, 520));
  // The drag would leave only 100 by 100, so the minimum of 400 by 300 holds. The opposite corner
  // at (800, 600) stays in place, which puts the origin at (400, 300).
  EXPECT_EQ(resizedFrame(start, {500, 400}, kEdgeLeft | kEdgeTop, {400, 300}, {2000, 2000}),
            QRectF(400, 300, 400, 300));
}

TEST(WebPreviewWindowGeometry, NewWindowsTakeTheirSizesAndPlaces) {
  const WindowSizing phoneStartup = startupWindowSizing("phone", {433, 904});
  // The frame around a phone adds 88 to the width and 24 to the height: 433 by 904 becomes 521 by
  // 928. The minimum adds the same to the smallest phone size, 320 by 568.
  EXPECT_EQ(phoneStartup.content, QSizeF(521, 928));
  EXPECT_EQ(phoneStartup.minimum, QSizeF(408, 592));
  // A desktop frame adds 84 and 20, here to the smallest desktop size of 600 by 420.
  EXPECT_EQ(startupWindowSizing("desktop", {1280, 720}).minimum, QSizeF(684, 440));
  EXPECT_EQ(phoneStartup.maximum, QSizeF(2008, 1224));
  const QRectF screen(0, 0, 1440, 900);
  // A margin of 24 is kept at the top and the bottom, so the height of 928 is cut to 900 - 48 =
  // 852. The width fits and is centred: (1440 - 521) / 2 = 459.5.
  EXPECT_EQ(centredStartupFrame(phoneStartup.content, screen), QRectF(459.5, 24, 521, 852));

  EXPECT_EQ(webPreviewWindowSizing("desktop", {1280, 720}).content, QSizeF(1364, 740));
  EXPECT_EQ(webPreviewWindowSizing("phone", {390, 844}).content, QSizeF(478, 868));
  // The minimum comes from the smallest viewport the arguments allow, 320 by 240, plus the frame,
  // and not from the size that was asked for.
  EXPECT_EQ(webPreviewWindowSizing("phone", {390, 844}).minimum, QSizeF(408, 264));
  EXPECT_EQ(webPreviewWindowSizing("desktop", {390, 844}).minimum, QSizeF(404, 260));
  // Centred both ways: (1440 - 1364) / 2 = 38 and (900 - 740) / 2 = 80. The wider window below is
  // first cut to 1440 - 48 = 1392.
  EXPECT_EQ(placedWebPreviewFrame({1364, 740}, screen), QRectF(38, 80, 1364, 740));
  EXPECT_EQ(placedWebPreviewFrame({2000, 740}, screen), QRectF(24, 80, 1392, 740));
}

TEST(WebPreviewPageScripts, TheEnvironmentCarriesTheSafeAreaToWhoAppliesIt) {
  const WebPreviewSafeArea phone{0, 62, 0, 34};
  // Both sides are parsed before they are compared, so the order of the keys and the spacing do
  // not matter. With true the page is given the insets to apply itself; with false the host
  // applies them, and the content insets are zero so that they are not applied twice.
  EXPECT_EQ(parseJson(webPreviewEnvironmentJson(phone, true)),
            parseJson(R"({"version":1,"deviceSafeAreaInsets":[0,62,0,34],)"
                      R"("contentSafeAreaInsets":[0,62,0,34],"safeAreaAppliedByHost":false})"));
  EXPECT_EQ(parseJson(webPreviewEnvironmentJson(phone, false)),
            parseJson(R"({"version":1,"deviceSafeAreaInsets":[0,62,0,34],)"
                      R"("contentSafeAreaInsets":[0,0,0,0],"safeAreaAppliedByHost":true})"));
  // Insets keep their fraction on the way to the page; they are not rounded as viewport sizes are.
  EXPECT_NE(webPreviewEnvironmentJson({0, 20.5, 0, 0}, true).find("20.5"), std::string::npos);
  EXPECT_NE(webPreviewEnvironmentScript(phone, true).find("[0,62,0,34]"), std::string::npos);
}

}  // namespace web_preview_rules_test
}  // namespace trevix::test
