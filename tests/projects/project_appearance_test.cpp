// The rules of a project's look: colour keys, the colour ring and its carousel, icon keys and the
// icon catalogue's search, imported icon files, the marks' precedence and the host folder
// picker's breadcrumbs and folder names.

#include "base/crypto.h"
#include "models/rivu_project_defaults.h"
#include "projects/appearance/project_color_carousel.h"
#include "projects/appearance/project_icon_catalog.h"
#include "projects/appearance/project_icon_file.h"
#include "projects/appearance/project_marks.h"
#include "projects/appearance/project_visuals.h"
#include "projects/host_folders/host_folder_rules.h"
#include "support/error_matchers.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace trevix::test {
namespace {

namespace fs = std::filesystem;

// Takes the names in the order of the search result, so a comparison also checks the ranking.
std::vector<std::string> namesOf(const std::vector<const IconCatalogEntry*>& entries) {
  std::vector<std::string> names;
  for (const IconCatalogEntry* entry : entries) names.push_back(entry->name);
  return names;
}

TEST(ProjectAppearanceTest, ColourKeysTheirColoursAndTheRing) {
  // Each key must give a colour and the ring page that shows it. Two keys may share a page, as
  // gold and olive do on 18. Keys are matched exactly: "Blue" and " blue" are unknown and, like
  // the empty key, fall back to amber on page 0.
  const struct {
    const char* key;
    std::uint32_t color;
    int page;
  } cases[] = {
      {"red", 0xFFFF1744, 1},      {"ocean", 0xFF008CFF, 21}, {"gold", 0xFFD4A600, 18},
      {"olive", 0xFFD4A600, 18},   {"amber", 0xFFFFB000, 0},  {"Blue", 0xFFFFB000, 0},
      {" blue", 0xFFFFB000, 0},    {"", 0xFFFFB000, 0},       {"chocolate", 0xFFFF8A00, 19},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProjectVisuals::color(c.key), c.color) << c.key;
    EXPECT_EQ(ProjectVisuals::ringIndex(c.key), c.page) << c.key;
  }
  EXPECT_EQ(ProjectVisuals::kColorRing.size(), 22u);
  // Ring positions wrap both ways over the 22 colours: 22 comes back to 0, and -1 becomes 21, the
  // page of ocean.
  EXPECT_EQ(ProjectVisuals::ringKey(22), "amber");
  EXPECT_EQ(ProjectVisuals::ringKey(-1), "ocean");
  // A new record's colour comes from its id and name, over UTF-16 code units.
  EXPECT_EQ(RivuProjectDefaults::colorKey("a"), "pink");  // 97 % 6 = 1
  // A light colour takes a black glyph, a dark one a white one.
  EXPECT_TRUE(ProjectVisuals::wantsDarkGlyph(ProjectVisuals::color("yellow")));
  EXPECT_FALSE(ProjectVisuals::wantsDarkGlyph(ProjectVisuals::color("navy")));
  // The radius is not one fixed share of the side: 34 gives 10.2, three tenths, while 120 gives
  // 30, a quarter.
  EXPECT_DOUBLE_EQ(ProjectVisuals::tileRadius(120), 30);
  EXPECT_DOUBLE_EQ(ProjectVisuals::tileRadius(34), 10.2);
}

TEST(ProjectAppearanceTest, TheCarouselSettlesFlingsAndPlacesItsSwatches) {
  // Slow drags round to the nearest page, with halves going away from zero: 3.5 gives 4 and -0.5
  // gives -1. Beyond a speed of about 300 the sign decides. A positive velocity goes to the whole
  // page below the position (3.4 to 3, but 3.0 to 2) and a negative one to the page above (3.4 to
  // 4, 21.0 to 22). The result is not wrapped, so 22 stays 22.
  const struct {
    double value;
    double velocity;
    int page;
  } drags[] = {
      {21.0, -900, 22},  // a fling to the left from ocean goes on to the next page
      {3.4, 0, 3},       {3.5, 0, 4},  {-0.5, 0, -1}, {3.4, 301, 3},
      {3.4, -301, 4},    {3.0, 299, 3}, {3.0, 800, 2},
  };
  for (const auto& d : drags) {
    EXPECT_EQ(ProjectColorCarousel::settlePage(d.value, d.velocity), d.page)
        << d.value << " at " << d.velocity;
  }
  EXPECT_EQ(ProjectColorCarousel::wrapPage(22), 0);
  // The remainder of -23 by 22 is -1 in C++, so a negative page needs 22 added before it is a
  // valid ring index: 21.
  EXPECT_EQ(ProjectColorCarousel::wrapPage(-23), 21);
  // A fifth of the width applies in the middle: 400 gives 80. For 200 that would be 40 and for 900
  // it would be 180, so the results 48 and 100 show a lower and an upper limit.
  EXPECT_DOUBLE_EQ(ProjectColorCarousel::pageWidth(200), 48);
  EXPECT_DOUBLE_EQ(ProjectColorCarousel::pageWidth(400), 80);
  EXPECT_DOUBLE_EQ(ProjectColorCarousel::pageWidth(900), 100);

  // The swatch under the centre is smaller than its neighbours; they fade out three pages away.
  const auto centre = ProjectColorCarousel::swatch(5, 5.0);
  EXPECT_DOUBLE_EQ(centre.scale, 0.86);
  EXPECT_DOUBLE_EQ(centre.dx, 0);
  // One page from the centre is full size at 102. Two pages away the swatch shrinks to 0.65, sits
  // 6 lower and lies only 56 further out (158 against 102), so the spacing tightens towards the
  // edges. The sign of dx follows the side.
  const auto right = ProjectColorCarousel::swatch(6, 5.0);
  EXPECT_DOUBLE_EQ(right.scale, 1.0);
  EXPECT_DOUBLE_EQ(right.dx, 102);
  const auto left = ProjectColorCarousel::swatch(3, 5.0);
  EXPECT_DOUBLE_EQ(left.scale, 0.65);
  EXPECT_DOUBLE_EQ(left.dx, -158);
  EXPECT_DOUBLE_EQ(left.dy, 6);
  // Page 8 is exactly three pages from 5.0 and already counts as hidden.
  EXPECT_FALSE(ProjectColorCarousel::swatch(8, 5.0).visible);
  // The drawn range matches that visibility limit. From 5.3, pages 3 and 8 are 2.3 and 2.7 away
  // and are drawn, while 2 and 9 are more than three away.
  EXPECT_EQ(ProjectColorCarousel::firstDrawnPage(5.3), 3);
  EXPECT_EQ(ProjectColorCarousel::lastDrawnPage(5.3), 8);

  // The centre tile turns from the page it leaves towards the next, either way.
  const auto forward = ProjectColorCarousel::turn(2.25, 1);
  EXPECT_EQ(forward.fromPage, 2);
  EXPECT_EQ(forward.toPage, 3);
  EXPECT_DOUBLE_EQ(forward.progress, 0.25);
  // The same position read in the other direction: the turn leaves page 3 for page 2, and having
  // come from 3 to 2.25 it is 0.75 done.
  const auto backward = ProjectColorCarousel::turn(2.25, -1);
  EXPECT_EQ(backward.fromPage, 3);
  EXPECT_EQ(backward.toPage, 2);
  EXPECT_DOUBLE_EQ(backward.progress, 0.75);
  EXPECT_FALSE(backward.forward);
  // A position on a whole page beyond the ring still resolves to a ring colour: 22 wraps to page
  // 0, amber.
  const auto settled = ProjectColorCarousel::turn(22, 1);
  EXPECT_EQ(settled.ringColor, ProjectVisuals::color("amber"));
  // A move of 0.00005 is too small to count, so the previous direction, -1, is kept. This stops
  // tiny changes from flipping the turn. A move of 0.2 sets the direction anew.
  EXPECT_EQ(ProjectColorCarousel::direction(1.0, 1.00005, -1), -1);
  EXPECT_EQ(ProjectColorCarousel::direction(1.0, 1.2, -1), 1);

  // The swept area grows with progress: nothing at 0, and at 0.5 the edge stands at half the
  // width, 44 of 88. The edge is curved, so its point at mid height lies behind its ends.
  EXPECT_TRUE(ProjectColorCarousel::sweep(88, 88, 0).empty);
  const auto half = ProjectColorCarousel::sweep(88, 88, 0.5);
  EXPECT_DOUBLE_EQ(half.edgeX, 44);
  EXPECT_DOUBLE_EQ(half.midY, 44);
  EXPECT_LT(half.midX, half.edgeX);
}

TEST(ProjectAppearanceTest, IconKeysNameCatalogEntriesOrCustomFiles) {
  // Blanks around a key are ignored, but its inside must match exactly. A custom key needs 64
  // lowercase hex digits and a known image extension. The "../" case is padded with 61 letters to
  // reach 64 characters, so its length is right and only the character check can refuse it.
  const struct {
    std::string key;
    bool catalog;
    bool custom;
  } keys[] = {
      {"catalog:material:rivu_rounded", true, false},
      {"  catalog:material:star_rounded ", true, false},
      {"catalog:material:star_sharp", true, false},
      {"catalog:material:no_such_icon", false, false},
      {"catalog:cupertino:star", false, false},
      {"material:star_rounded", false, false},
      {"custom:" + std::string(64, 'a') + ".png", false, true},
      {" custom:" + std::string(64, '0') + ".jpeg ", false, true},
      {"custom:" + std::string(64, 'A') + ".png", false, false},
      {"custom:" + std::string(63, 'a') + ".png", false, false},
      {"custom:" + std::string(64, 'a') + ".svg", false, false},
      {"custom:../" + std::string(61, 'a') + ".png", false, false},
  };
  const ProjectIconFile files(fs::path("/icons"));
  for (const auto& k : keys) {
    EXPECT_EQ(ProjectIconCatalog::optionForKey(k.key) != nullptr, k.catalog) << k.key;
    EXPECT_EQ(ProjectIconFile::isCustomKey(k.key), k.custom) << k.key;
    // A path is given exactly when the key is a custom one, so a key holding "../" never becomes a
    // path.
    EXPECT_EQ(files.pathForKey(k.key).has_value(), k.custom) << k.key;
  }
  EXPECT_EQ(files.pathForKey("custom:" + std::string(64, 'a') + ".png"),
            fs::path("/icons/" + std::string(64, 'a') + ".png"));
  // Any key that names nothing shows the default glyph.
  EXPECT_EQ(ProjectVisuals::icon("catalog:cupertino:star"), ProjectIconCatalog::defaultGlyph());
  // A well-formed custom key names an image file and not a glyph, so the glyph lookup gives the
  // default for it too.
  EXPECT_EQ(ProjectVisuals::icon("custom:" + std::string(64, 'a') + ".png"),
            ProjectIconCatalog::defaultGlyph());
  EXPECT_NE(ProjectVisuals::icon("catalog:material:rocket_launch_rounded"),
            ProjectIconCatalog::defaultGlyph());
  // The extension comes back trimmed, in lower case and without its dot. A name with no dot, or
  // with nothing after it, gives an empty string.
  EXPECT_EQ(ProjectIconFile::extensionFor(" Logo.PNG "), "png");
  EXPECT_EQ(ProjectIconFile::extensionFor("logo."), "");
  EXPECT_EQ(ProjectIconFile::extensionFor("logo"), "");
}

TEST(ProjectAppearanceTest, SearchOffersTheCuratedIconsFirstAndOneStylePerMaterialIcon) {
  const auto curated = ProjectIconCatalog::search("", "all");
  // An empty query over the whole set gives the curated list in its fixed order, so adding,
  // removing or moving a curated icon changes these expectations. The assertion on the size also
  // guards the indexing below.
  ASSERT_EQ(curated.size(), 50u);
  EXPECT_EQ(curated.front()->name, "rivu_rounded");
  EXPECT_EQ(curated[2]->name, "fitness_center_rounded");
  EXPECT_EQ(curated.back()->name, "rocket_launch_rounded");

  // The query is trimmed, case is ignored and its space matches the underscore in the name. Only
  // the rounded style is offered, although other styles are catalogue entries that a stored key
  // may still name.
  const auto rockets = namesOf(ProjectIconCatalog::search(" Rocket Launch ", "all"));
  EXPECT_EQ(rockets, (std::vector<std::string>{"rocket_launch_rounded"}));
  // An assertion that ends the test at the first wrong entry keeps one mistake from being reported
  // over a thousand times.
  for (const IconCatalogEntry* entry : ProjectIconCatalog::search("", "material")) {
    ASSERT_TRUE(std::string_view(entry->name).ends_with("_rounded")) << entry->name;
  }
  EXPECT_GT(ProjectIconCatalog::search("", "material").size(), 1000u);
  // No iOS-style icon font is packaged here: that set lists nothing.
  EXPECT_TRUE(ProjectIconCatalog::search("", "cupertino").empty());

  // The style suffix is dropped, underscores become spaces and only the first letter is raised. A
  // name that is nothing but a suffix leaves an empty label.
  EXPECT_EQ(ProjectIconCatalog::readableName("rocket_launch_rounded"), "Rocket launch");
  EXPECT_EQ(ProjectIconCatalog::readableName("ten_k_outlined"), "Ten k");
  EXPECT_EQ(ProjectIconCatalog::readableName("_rounded"), "");
  EXPECT_EQ(ProjectIconCatalog::keyFor(*curated.front()), "catalog:material:rivu_rounded");
}

TEST(ProjectAppearanceTest, AnImportedIconIsStoredOnceUnderItsDigest) {
  TempDir temp;
  const ProjectIconFile files(temp / "project_icons");
  test::writeFile(temp / "logo.PNG", "pixels");
  // The key depends on the file's bytes and its lowercased extension, not on its name: "logo.PNG"
  // ends in ".png" under the digest of "pixels".
  const std::string key = runTask(files.persist((temp / "logo.PNG").string()));
  EXPECT_EQ(key, "custom:" + sha256Hex("pixels") + ".png");
  // The same bytes again: the same key and one file.
  test::writeFile(temp / "copy.png", "pixels");
  EXPECT_EQ(runTask(files.persist((temp / "copy.png").string())), key);
  // Counts directory entries of every kind, so a leftover working file would fail this as surely
  // as a second copy.
  EXPECT_EQ(std::distance(fs::directory_iterator(temp / "project_icons"), fs::directory_iterator()),
            1);
  EXPECT_EQ(test::readFile(*files.pathForKey(key)), "pixels");

  // Makes a file of a given size by extending an empty one, so the size limit can be tested
  // without composing that much content. The added bytes read as zeros.
  const auto sized = [&](const std::string& name, std::uintmax_t size) {
    const fs::path path = temp / name;
    std::ofstream(path).close();
    fs::resize_file(path, size);
    return path.string();
  };
  // The limit is inclusive: exactly kMaxBytes is stored, one byte more is refused, and so is an
  // empty file.
  EXPECT_NO_THROW(files.persistNow(sized("limit.gif", ProjectIconFile::kMaxBytes)));
  EXPECT_THAT([&] { files.persistNow(sized("over.gif", ProjectIconFile::kMaxBytes + 1)); },
              ThrowsCode("custom_project_icon_size_invalid"));
  EXPECT_THAT([&] { files.persistNow(sized("empty.png", 0)); },
              ThrowsCode("custom_project_icon_size_invalid"));
  // Ten bytes is an acceptable size, so the type alone causes these two refusals.
  EXPECT_THAT([&] { files.persistNow(sized("vector.svg", 10)); },
              ThrowsCode("custom_project_icon_type_invalid"));
  EXPECT_THAT([&] { files.persistNow(sized("noextension", 10)); },
              ThrowsCode("custom_project_icon_type_invalid"));
  EXPECT_THAT([&] { files.persistNow((temp / "gone.png").string()); },
              ThrowsCode("project_icon_missing"));
  // The source file exists and is valid here; the missing storage directory is what fails, under a
  // code of its own.
  EXPECT_THAT([&] { ProjectIconFile(fs::path()).persistNow((temp / "logo.PNG").string()); },
              ThrowsCode("application_support_unavailable"));
}

TEST(ProjectAppearanceTest, TheActivityMarkShowsTheMostUrgentState) {
  // The two projects differ only in whether the completion was seen: one has no seen time, the
  // other a seen time one day after completion.
  RivuProject unseen;
  unseen.id = "p";
  unseen.completedAtIso8601 = "2027-01-02T00:00:00Z";
  RivuProject seen = unseen;
  seen.completionSeenAtIso8601 = "2027-01-03T00:00:00Z";
  using S = RivuProjectActivityState;
  using K = ProjectActivityMarkKind;
  // Working and queued win even over an unseen completion. An unseen completion wins over idle and
  // blocked, so blocked shows only once the completion has been seen. A completion already seen
  // leaves no mark, whether the state says complete or is absent.
  const struct {
    std::optional<S> state;
    const RivuProject* project;
    K kind;
  } cases[] = {
      {S::working, &unseen, K::working}, {S::queued, &unseen, K::queued},
      {S::idle, &unseen, K::complete},   {S::blocked, &unseen, K::complete},
      {S::blocked, &seen, K::blocked},   {S::failed, &seen, K::failed},
      {S::complete, &seen, K::none},     {std::nullopt, &seen, K::none},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProjectMarks::activityMark(c.state, *c.project), c.kind)
        << (c.state ? enumName(*c.state) : "none");
  }
  // The working key carries the project id, while the complete key is the same for every project.
  // An idle conversation has no indicator and so an empty key.
  EXPECT_EQ(ProjectMarks::activityMarkKey(K::working, "p1"), "trevix-code-project-p1-working");
  EXPECT_EQ(ProjectMarks::activityMarkKey(K::complete, "p1"), "trevix-code-project-complete");
  EXPECT_EQ(ProjectMarks::indicatorKey(RivuConversationActivity::typing, "p1"),
            "trevix-code-project-p1-typing");
  EXPECT_EQ(ProjectMarks::indicatorKey(RivuConversationActivity::idle, "p1"), "");
}

TEST(ProjectAppearanceTest, BreadcrumbsAndNewFolderNames) {
  // Each crumb holds the path up to and including itself: "/", "/Users", "/Users/me",
  // "/Users/me/rivu". Only the last is current. The root path gives one crumb, with no empty part
  // after its slash.
  const auto crumbs = HostFolderRules::breadcrumbs("/Users/me/rivu");
  ASSERT_EQ(crumbs.size(), 4u);
  EXPECT_EQ(crumbs[0].label, "/");
  EXPECT_EQ(crumbs[2].label, "me");
  EXPECT_EQ(crumbs[2].path, "/Users/me");
  EXPECT_TRUE(crumbs[3].current);
  EXPECT_FALSE(crumbs[2].current);
  const auto root = HostFolderRules::breadcrumbs("/");
  ASSERT_EQ(root.size(), 1u);
  EXPECT_TRUE(root[0].current);

  // The names are held as std::string with a length, because a C string would lose the part after
  // the null byte and turn the last case into the valid name "a".
  const struct {
    std::string name;
    bool accepted;
  } names[] = {{"fresh", true},     {"with space", true}, {".hidden", true}, {"", false},
               {".", false},        {"..", false},        {"a/b", false},    {"/", false},
               {std::string("a\0b", 3), false}};
  for (const auto& n : names) {
    EXPECT_EQ(HostFolderRules::isFolderName(n.name), n.accepted) << n.name;
  }
}

}  // namespace
}  // namespace trevix::test
