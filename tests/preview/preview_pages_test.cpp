/*
 * Checks the text built for preview web pages: the loading colours as CSS variables and as a URL
 * parameter, the complete loading and recovery documents, and the scripts put into a page. The
 * builders are called directly and hand back strings, which are examined by substring, by number
 * of occurrences or by position, so wording outside those points can change freely. One rule runs
 * through the tests: a value placed in an inline script must not be able to close the script
 * element. The tests share no state apart from the small counting helper.
 */
#include "preview/pages/local_preview_gateway_documents.h"
#include "preview/pages/page_text.h"
#include "preview/pages/preview_loading_document.h"
#include "preview/pages/preview_loading_theme.h"
#include "preview/pages/preview_page_scripts.h"

#include "base/value.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace trevix {
namespace preview_pages_test {

using ::testing::HasSubstr;
using ::testing::Not;

// Searching resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
std::size_t count(const std::string& text, const std::string& part) {
  std::size_t found = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++found;
  }
  return found;
}

TEST(PreviewLoadingThemeTest, TheTenColoursFollowTheThemeAndTheLoader) {
  // Copied out of the shared theme, so the changes below leave the one that light() hands out
  // untouched.
  AppThemeData theme = *AppThemeData::light();
  theme.background = QColor(255, 255, 255);
  theme.text = QColor(0, 0, 0);
  theme.surface = QColor(0x12, 0x34, 0x56);
  const PreviewLoadingTheme::Colors colors = PreviewLoadingTheme::colors(theme, QColor(0, 0, 255));
  std::vector<std::string> names;
  for (const auto& [name, value] : colors) names.push_back(name);
  // The order is part of the result: the checks below pick colours by index.
  EXPECT_THAT(names, ::testing::ElementsAre("background", "foreground", "secondary", "accent",
                                            "middle", "inner", "core", "track", "glow", "surface"));
  EXPECT_EQ(colors[0].second, "#ffffff");
  EXPECT_EQ(colors[1].second, "#000000");
  // White moved 70% of the way to black leaves 255 * 0.3 = 76.5, rounded to 77, which is 4d.
  EXPECT_EQ(colors[2].second, "#4d4d4d");  // 70% toward the text
  EXPECT_EQ(colors[3].second, "#0000ff");
  // The blue channel keeps 45% of its value: 255 * 0.45 = 114.75, rounded to 115, which is 73.
  EXPECT_EQ(colors[6].second, "#000073");  // core: 55% toward the text
  // Red and green keep 82% of white, 255 * 0.82 = 209, which is d1. Blue is 255 in both colours
  // and stays ff.
  EXPECT_EQ(colors[7].second, "#d1d1ff");  // track: 18% toward the accent in a light theme
  EXPECT_EQ(colors[9].second, "#123456");
  // The alpha of 4 is dropped; only red, green and blue are written.
  EXPECT_EQ(PreviewLoadingTheme::hex(QColor(1, 2, 3, 4)), "#010203");
  EXPECT_EQ(count(PreviewLoadingTheme::variables(theme), "--trevix-preview-"), 10u);
  EXPECT_THAT(PreviewLoadingDocument::defaults(theme),
              HasSubstr("--trevix-preview-default-background:#ffffff;"));

  // The old theme parameter has to be replaced, not joined by a second one, which the count of 1
  // confirms. The other parameter stays, and the fragment has to remain last, since a query placed
  // after "#" would belong to the fragment. "%7B" is an encoded opening brace.
  const std::string url = PreviewLoadingTheme::url(
      "https://host.example/p?a=1&trevixPreviewTheme=old#frag", theme, QColor(0, 0, 255));
  EXPECT_THAT(url, ::testing::StartsWith("https://host.example/p?a=1&trevixPreviewTheme=%7B"));
  EXPECT_THAT(url, ::testing::EndsWith("#frag"));
  EXPECT_EQ(count(url, "trevixPreviewTheme"), 1u);

  const AppThemeDataPtr light = AppThemeData::light();
  // Without an accent the very same theme object comes back. With one, `onAccent` is chosen to be
  // readable on it: black on yellow, white on dark blue.
  EXPECT_EQ(PreviewLoadingTheme::actions(light), light);
  EXPECT_EQ(PreviewLoadingTheme::actions(light, QColor(255, 255, 0))->onAccent, QColor(Qt::black));
  EXPECT_EQ(PreviewLoadingTheme::actions(light, QColor(0, 0, 128))->onAccent, QColor(Qt::white));
}

// Texts go into inline scripts as JSON literals, which do not escape "</script>" themselves.
TEST(PreviewPageTextTest, ScriptTextsCannotEndTheirScriptElement) {
  const std::string literal = page_text::scriptString("a</script><script>alert(1)</script>\"");
  EXPECT_THAT(literal, Not(HasSubstr("<")));
  // The escaping has to be one that JSON itself undoes, so the script still sees the original
  // text.
  EXPECT_EQ(Value::parse(literal).get<std::string>(), "a</script><script>alert(1)</script>\"");
  // The ampersand must be escaped once only; otherwise the other entities would come out as
  // "&amp;lt;".
  EXPECT_EQ(page_text::html("<a href=\"x\">'&'</a>"),
            "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");

  // Every document's scripts end only where their elements end.
  for (const std::string& document :
       {LocalPreviewGatewayDocuments::updatingDocument(),
        LocalPreviewGatewayDocuments::recovery("functions.example</script>"),
        LocalPreviewGatewayDocuments::bootstrap("functions.example</script>")}) {
    // An unescaped host name would add a closing tag with no opening one and make the two counts
    // differ.
    EXPECT_EQ(count(document, "<script"), count(document, "</script>"));
    EXPECT_THAT(document, Not(HasSubstr("example</script>")));
  }
}

TEST(PreviewDocumentsTest, DocumentsCarryTheirMarkersTextsAndScripts) {
  const std::string updating = LocalPreviewGatewayDocuments::updatingDocument();
  EXPECT_THAT(updating, HasSubstr("<html data-trevix-preview-updating>"));
  EXPECT_THAT(updating, HasSubstr("Checking connection"));
  EXPECT_THAT(updating, HasSubstr("<script src=\"/.trevix/live-preview/client.js\"></script>"));
  EXPECT_THAT(updating, HasSubstr("<div class=\"identity\">Preview</div>"));

  const std::string recovery = LocalPreviewGatewayDocuments::recovery("functions.example");
  EXPECT_THAT(recovery, HasSubstr("<html data-trevix-preview-loading>"));
  EXPECT_THAT(recovery, HasSubstr("<meta charset=\"utf-8\">"));
  EXPECT_THAT(recovery, HasSubstr("Open the private link copied from Trevix Rivu"));
  // The quotes are part of the check: the host name goes in as a string literal.
  EXPECT_THAT(recovery, HasSubstr("\"functions.example\""));

  const std::string bootstrap = LocalPreviewGatewayDocuments::bootstrap("functions.example");
  EXPECT_THAT(bootstrap, HasSubstr("/.trevix/live-preview/redeem"));
  EXPECT_THAT(bootstrap, HasSubstr("15000"));

  EXPECT_THAT(LocalPreviewGatewayDocuments::clientScript(true, "f.example"),
              HasSubstr("var localAccessOnly=true;"));
  EXPECT_THAT(LocalPreviewGatewayDocuments::clientScript(false, "f.example"),
              HasSubstr("/.trevix/live-preview/bootstrap"));

  const std::string style = PreviewLoadingDocument::style();
  EXPECT_THAT(style, HasSubstr("@media (prefers-color-scheme:dark){:root,:host{"));
  EXPECT_THAT(style, HasSubstr("stroke-dasharray:245.04 376.99"));
}

TEST(PreviewPageScriptsTest, TheStartupScriptJoinsItsInstallersInOrder) {
  // The theme alone is set at first, which shows that the dismiss and safe area parts are left out
  // until they are asked for.
  PreviewPageScripts::Startup startup;
  startup.theme = AppThemeData::dark().get();
  const std::string plain = PreviewPageScripts::startupScript(startup);
  EXPECT_THAT(plain, Not(HasSubstr("trevixPreviewDismissInstalled")));
  EXPECT_THAT(plain, Not(HasSubstr("trevixWebPreviewApplySafeAreaInsets")));
  startup.dismissible = true;
  startup.safeAreaInsets = PreviewEdgeInsets{.left = 0, .top = 47, .right = 0, .bottom = 34.5};
  const std::string full = PreviewPageScripts::startupScript(startup);
  // Gives the first occurrence. A part that is missing yields npos, the largest position, so it
  // fails any line where it stands on the left.
  const auto at = [&](const std::string& part) { return full.find(part); };
  EXPECT_LT(at("trevixPreviewLoadingTheme=value"), at("trevixPreviewReadinessInstalled"));
  EXPECT_LT(at("trevixPreviewReadinessInstalled"), at("trevixPreviewSelectionOverlayInstalled"));
  EXPECT_LT(at("trevixPreviewSelectionOverlayInstalled"), at("trevixPreviewDismissInstalled"));
  // Insets are written as left, top, right, bottom; whole numbers have no decimals and 34.5 keeps
  // its fraction. The view insets were not set, yet their call is still made, with zeros.
  EXPECT_THAT(full, HasSubstr("window.trevixWebPreviewApplySafeAreaInsets([0,47,0,34.5]);"
                              "window.trevixWebPreviewApplyViewInsets([0,0,0,0]);"));
  EXPECT_THAT(PreviewPageScripts::background("#0f0f0f</script>"), Not(HasSubstr("</script>")));
}

}  // namespace preview_pages_test
}  // namespace trevix
