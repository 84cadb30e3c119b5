/*
 * Checks the rules by which the preview gateway changes traffic between a browser and the preview
 * server behind it. On the way up these cover the target address, the cookies, the headers and the
 * cache tags; on the way back they cover redirects, set cookies, the client script added to pages
 * and the changes to the toolkit's bootstrap script. The rules are called directly with plain
 * values, and most tests walk a table of inputs and expected results. They meet in the request
 * header test, where the cookie filter and the tag decoding act on one set of headers.
 */
#include "preview/gateway/preview_proxy_rules.h"

#include "preview/gateway/preview_asset_cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trevix {
namespace preview_proxy_rules_test {

using ::testing::ElementsAre;
using ::testing::Pair;

TEST(PreviewAssetCacheTest, UpstreamTagsTravelInsideTheGatewaysWeakTags) {
  // The upstream tag is carried as base64, "abc" becoming "YWJj", so quotes and other special
  // characters in it cannot break the outer tag.
  EXPECT_EQ(PreviewAssetCache::publicEtag("abc"), "W/\"trevix-YWJj\"");
  EXPECT_EQ(PreviewAssetCache::upstreamEtag("W/\"trevix-YWJj\""), "abc");
  // A tag that is itself weak and quoted comes back whole, with its W/ and its quotes.
  EXPECT_EQ(PreviewAssetCache::upstreamEtag(PreviewAssetCache::publicEtag("W/\"x1\"")), "W/\"x1\"");
  EXPECT_EQ(PreviewAssetCache::publicEtag("ab"), "W/\"trevix-YWI=\"");  // padded
  // Anything that does not decode to a usable upstream tag gives nothing: a missing or foreign
  // prefix, characters outside base64, lost padding, a decoded line break that would split a
  // header, or bytes that are not UTF-8. Body tags share the "trevix-" start but stand for a body
  // and not for an upstream tag, so they are refused as well.
  for (const std::string& tag : std::vector<std::string>{
           "\"abc\"", "W/\"other-YWJj\"", "W/\"trevix-@@\"", "W/\"trevix-YWI\"",
           PreviewAssetCache::publicEtag("a\r\nb"), PreviewAssetCache::bodyEtag("body"),
           PreviewAssetCache::publicEtag("\xff\xfe")}) {
    SCOPED_TRACE(tag);
    EXPECT_EQ(PreviewAssetCache::upstreamEtag(tag), std::nullopt);
  }
  EXPECT_EQ(PreviewAssetCache::bodyEtag("body"),
            "W/\"trevix-body-230d8358dc8e8890b4c58deeb62912ee2f20357ae92a5cc861b98e68fe31acb5\"");
}

TEST(PreviewProxyRulesTest, AssetsAreStaticFilesButNeverTheToolkitsBootstrapOrWorker) {
  struct Case {
    std::string method;
    std::string path;
    bool asset;
  };
  // Only GET and HEAD qualify in this table, and the extension is matched in any letter case.
  // "/js" has no dot and so no extension. The bootstrap and worker scripts end in .js like
  // "/main.js", so they have to be ruled out by name.
  for (const Case& c : std::vector<Case>{{"GET", "/main.js", true},
                                         {"HEAD", "/a/b/STYLE.CSS", true},
                                         {"GET", "/font.woff2", true},
                                         {"POST", "/main.js", false},
                                         {"GET", "/", false},
                                         {"GET", "/index.html", false},
                                         {"GET", "/main.dart.bootstrap.js", false},
                                         {"GET", "/flutter_bootstrap.js", false},
                                         {"GET", "/flutter_service_worker.js", false},
                                         {"GET", "/js", false}}) {
    SCOPED_TRACE(c.method + " " + c.path);
    EXPECT_EQ(PreviewProxyRules::isRevalidatableAsset(c.method, c.path), c.asset);
  }
}

TEST(PreviewProxyRulesTest, TheUpstreamAddressKeepsItsOriginAndBasePath) {
  struct Case {
    std::string upstream;
    std::string target;
    std::string address;
  };
  // The base path is put in front of the target without doubling the slash: "/base/" and "/a" give
  // "/base/a". The upstream's own query is used only when the target has none, so "q=2" survives
  // "/a" but gives way to "/a?y". An escaped "%20" stays escaped.
  for (const Case& c : std::vector<Case>{
           {"http://127.0.0.1:5173", "/a/b?x=1", "http://127.0.0.1:5173/a/b?x=1"},
           {"http://127.0.0.1:5173/base/", "/a", "http://127.0.0.1:5173/base/a"},
           {"http://localhost:9/base?q=2", "/a", "http://localhost:9/base/a?q=2"},
           {"http://localhost:9/base?q=2", "/a?y", "http://localhost:9/base/a?y"},
           {"https://relay.quick-tunnel.test/", "/%20x", "https://relay.quick-tunnel.test/%20x"},
       }) {
    EXPECT_EQ(PreviewProxyRules::upstreamFor(c.upstream, c.target), c.address);
  }
  EXPECT_EQ(PreviewProxyRules::originOf("http://127.0.0.1:5173/x"), "http://127.0.0.1:5173");
  // Without a port in the address, the scheme's default is used.
  EXPECT_EQ(PreviewProxyRules::portOf("https://relay.example/"), 443);
  EXPECT_EQ(PreviewProxyRules::portOf("http://127.0.0.1"), 80);
}

TEST(PreviewProxyRulesTest, CookiesLoseTheGatewaysSessionBothWays) {
  // Several Cookie headers are merged into one with "; " between the pairs, and empty pieces are
  // dropped.
  EXPECT_EQ(PreviewProxyRules::sanitizedCookie({"a=1; trevix_preview_session=x", " ;b=2"}),
            "a=1; b=2");
  // When nothing is left the result is empty, so that no blank header has to be sent.
  EXPECT_EQ(PreviewProxyRules::sanitizedCookie({"trevix_preview_session=x"}), std::nullopt);
  struct Case {
    std::string setCookie;
    std::optional<std::string> forwarded;
  };
  // Domain is removed in any letter case, which ties the cookie to the host the browser actually
  // asked; the other attributes stay. The session name is compared without regard to case or to a
  // space before "=", so the upstream cannot overwrite the gateway's session. A value with a line
  // break is dropped entirely instead of being repaired.
  for (const Case& c : std::vector<Case>{
           {"sid=1; Path=/; HttpOnly", "sid=1; Path=/; HttpOnly"},
           {" sid=1 ;  Domain=.example.com; Secure;", "sid=1; Secure"},
           {"sid=1; domain=example.com", "sid=1"},
           {"TREVIX_PREVIEW_SESSION=evil; Path=/", std::nullopt},
           {"trevix_preview_session =evil", std::nullopt},
           {"=novalue", std::nullopt},
           {"noequals", std::nullopt},
           {"sid=1\r\nx: y", std::nullopt},
       }) {
    SCOPED_TRACE(c.setCookie);
    EXPECT_EQ(PreviewProxyRules::sanitizedUpstreamSetCookie(c.setCookie), c.forwarded);
  }
}

TEST(PreviewProxyRulesTest, LocationsOnTheUpstreamItselfBecomeRelative) {
  const std::string upstream = "http://127.0.0.1:5173";
  struct Case {
    std::string location;
    std::string rewritten;
  };
  // The whole origin has to match, port included, so 5174 is left alone. The bare origin becomes
  // "/", because an empty location would point back at the current page.
  for (const Case& c : std::vector<Case>{
           {"http://127.0.0.1:5173/next?x=1", "/next?x=1"},
           {"http://127.0.0.1:5173/next#part", "/next#part"},
           {"http://127.0.0.1:5173", "/"},
           {"http://127.0.0.1:5174/next", "http://127.0.0.1:5174/next"},
           {"https://example.com/next", "https://example.com/next"},
           {"/already/relative", "/already/relative"},
       }) {
    EXPECT_EQ(PreviewProxyRules::rewrittenLocation(c.location, upstream), c.rewritten);
  }
}

TEST(PreviewProxyRulesTest, RequestHeadersGoUpstreamWithoutWhatBelongsToTheGateway) {
  const HttpHeaders browser = {{"Host", "127.0.0.1:4000"},
                               {"Connection", "keep-alive"},
                               {"Accept-Encoding", "gzip, br"},
                               {"X-Trevix-Preview-Access", "x"},
                               {"Content-Length", "3"},
                               {"Origin", "http://127.0.0.1:4000"},
                               {"Cookie", "a=1; trevix_preview_session=s"},
                               {"If-None-Match", "W/\"trevix-YWJj\""},
                               {"If-Modified-Since", "yesterday"},
                               {"Accept", "*/*"}};
  // For an asset the cache conditions are passed on, with the gateway's tag turned back into the
  // upstream's "abc", so the upstream can answer that nothing changed.
  const PreviewProxyRules::RequestRules asset{
      .asset = true, .preservePublicHost = false, .upstreamOrigin = "http://127.0.0.1:5173"};
  // Order and spelling are both compared: headers the rules handle come out in lower case, while
  // Accept passes through as it came.
  EXPECT_THAT(PreviewProxyRules::requestHeaders(browser, asset),
              ElementsAre(Pair("origin", "http://127.0.0.1:5173"), Pair("cookie", "a=1"),
                          Pair("if-none-match", "abc"), Pair("if-modified-since", "yesterday"),
                          Pair("Accept", "*/*")));
  const PreviewProxyRules::RequestRules page{
      .asset = false, .preservePublicHost = true, .upstreamOrigin = "http://127.0.0.1:5173"};
  // A page loses its cache conditions, so the upstream sends the full document. The public host is
  // kept here, yet the origin is still replaced by the upstream's.
  EXPECT_THAT(PreviewProxyRules::requestHeaders(browser, page),
              ElementsAre(Pair("host", "127.0.0.1:4000"), Pair("origin", "http://127.0.0.1:5173"),
                          Pair("cookie", "a=1"), Pair("Accept", "*/*")));
}

TEST(PreviewProxyRulesTest, TheClientScriptGoesAfterTheHeadElseBeforeTheLastBodyEnd) {
  const std::string element =
      PreviewProxyRules::clientScriptElement(std::string("r\"1"), 5173, false);
  // The state is first written as JSON and then escaped for the attribute. The quote inside r"1
  // therefore becomes a backslash followed by &quot;, and the browser hands the script valid JSON.
  EXPECT_EQ(element,
            "<script src=\"/.trevix/live-preview/client.js\" "
            "data-trevix-preview-state=\"[&quot;r\\&quot;1&quot;,5173]\"></script>");
  // A missing first value is written as null, so the port keeps its place in the array.
  EXPECT_EQ(PreviewProxyRules::clientScriptElement(std::nullopt, 80, true),
            "<script src=\"/.trevix/live-preview/client.js?loading=flutter\" "
            "data-trevix-preview-state=\"[null,80]\"></script>");
  struct Case {
    std::string html;
    std::string injected;
  };
  // The head is found in any letter case and with attributes, but "<header>" must not pass for it.
  // Without a head the last body end counts, since an earlier one may stand in the middle of the
  // content. With neither, the script goes at the end.
  for (const Case& c : std::vector<Case>{
           {"<html><HEAD lang=x><title>t</title></head><body></body></html>",
            "<html><HEAD lang=x>S<title>t</title></head><body></body></html>"},
           {"<header>x</header><head>", "<header>x</header><head>S"},
           {"<p>a</BODY><p>b</body></html>", "<p>a</BODY><p>bS</body></html>"},
           {"plain text", "plain textS"},
       }) {
    EXPECT_EQ(PreviewProxyRules::injectClientScript(c.html, "S"), c.injected);
  }
  // Spaces around "=" and a query are accepted, but a single-quoted address is not recognised.
  EXPECT_TRUE(PreviewProxyRules::hasClientScript(
      "<script src = \"/.trevix/live-preview/client.js?loading=flutter\"></script>"));
  EXPECT_FALSE(
      PreviewProxyRules::hasClientScript("<script src='/.trevix/live-preview/client.js'>"));
}

TEST(PreviewProxyRulesTest, TheToolkitsBootstrapScriptIsPreparedAtItsFirstMatches) {
  // Each statement appears twice, so the checks can tell a change at the first match from a change
  // at every match.
  const std::string script =
      "  loadConfig.bootstrapScript = a;\n"
      "  loadConfig.bootstrapScript = b;\n"
      "window.$dartLoader.loader = loader;\n"
      "window.$dartLoader.loader = loader;\n"
      "window.$dartAppId = \"old\";\nwindow.$dartAppId = \"second\";\n";
  const std::string prepared = PreviewProxyRules::prepareAppBootstrap(script, "ID+/=");
  EXPECT_EQ(
      prepared.find("  loadConfig.maxRequestPoolSize = 32;\n  loadConfig.bootstrapScript = a;"),
      0u);
  // The inserted line is 37 characters long and holds the name at 13, so a search from 40 could
  // find only a second insertion.
  EXPECT_EQ(prepared.find("maxRequestPoolSize", 40), std::string::npos);
  const std::size_t loader =
      prepared.find("window.$dartLoader.loader = loader;var trevixNextLoadAttempt");
  // The next check adds to this position, so the test has to stop here if nothing was found.
  ASSERT_NE(loader, std::string::npos);
  // The matched text is 60 characters long, so the search starts right behind the inserted name.
  EXPECT_EQ(prepared.find("trevixNextLoadAttempt=", loader + 60), std::string::npos);
  // Only the first id is replaced, and the new one goes in unchanged, with its "+", "/" and "=".
  EXPECT_NE(prepared.find("window.$dartAppId = \"ID+/=\";\nwindow.$dartAppId = \"second\";"),
            std::string::npos);
  EXPECT_EQ(PreviewProxyRules::prepareAppBootstrap("nothing to change", "x"), "nothing to change");
  EXPECT_EQ(PreviewProxyRules::appId("http://127.0.0.1:5173/main.dart.js"),
            "xc0vk15e4xll1Hb46NifIw==");
  EXPECT_TRUE(PreviewProxyRules::isBootstrapScript("/main.dart.js", 200,
                                                   "text/javascript; charset=utf-8", true));
  // Path, type and flag are the same as in the accepted call, so the status alone rules this one
  // out.
  EXPECT_FALSE(PreviewProxyRules::isBootstrapScript("/main.dart.js", 404, "text/javascript", true));
  EXPECT_FALSE(
      PreviewProxyRules::isBootstrapScript("/x.bootstrap.js", 200, "text/javascript", false));
}

}  // namespace preview_proxy_rules_test
}  // namespace trevix
