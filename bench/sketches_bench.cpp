// The sketches feature, timed:
//  - the gallery of 50 sketches of 500 elements each: from a window that already shows its first
//    frame until the frame with the visible cards' drawings painted (the catalog's list, the
//    Sketches area's scope and its views made), warm (the views compiled in an earlier round);
//  - the 1400 × 1400 PNG of a sketch of 1,000 elements;
//  - one sketch change from the backend's list until the client cache stored it, with 12 ticket
//    boards in the cache beside it.
// A timed program on the offscreen platform unless another is set.
//
//   trevix_sketches_bench [--rounds N]     (default: 7 rounds)

#include "bench_quick.h"
#include "bench_support.h"

#include "backend/embedded/client/embedded_preferences_store.h"
#include "base/async/stream.h"
#include "base/clock.h"
#include "base/value.h"
#include "gateway/workspace/rivu_client_cache.h"
#include "fake_sketches_gateway.h"
#include "shell/texts/app_string_resolver.h"
#include "sketches/catalog/sketch_catalog_provider_impl.h"
#include "sketches/rendering/sketch_rasterizer.h"
#include "sketches/sketches_gateway.h"
#include "sketches/views/sketch_workspace_scope.h"
#include "sketches/workspace/sketch_workspace_provider_impl.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QEventLoop>
#include <QtGui/QGuiApplication>
#include <QtQml/QQmlComponent>
#include <QtQml/QQmlContext>
#include <QtQml/QQmlEngine>
#include <QtQml/QQmlExtensionPlugin>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Statically linked QML plugins are registered only when something refers to them; without these
// two lines the `import Quilm` and the TrevixSketches views could not be resolved at run time in
// such a build.
Q_IMPORT_QML_PLUGIN(QuilmPlugin)
Q_IMPORT_QML_PLUGIN(TrevixSketchesPlugin)

namespace trevix {
namespace {

using SteadyClock = std::chrono::steady_clock;
// Limits the wait of one cache round, so a stored string that never changes ends the loop instead
// of spinning forever.
constexpr std::chrono::seconds kBound(60);

// `count` elements of every kind, spread over the canvas; markers of 24 samples.
RivuSketch benchSketch(int index, int count, const std::string& updatedAt) {
  std::vector<RivuSketchElement> elements;
  elements.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    // The cast walks the underlying values 0 to 6, so element 7 has the kind of element 0 again; a
    // change to the enum's order or size changes the mix that is timed.
    const auto kind = static_cast<RivuSketchElementKind>(i % 7);
    // 97 and 61 share no factor with 2000, so neither coordinate repeats within the first 2,000
    // elements: element 33 lies at x = 3201 % 2000 = 1201 and y = 2013 % 2000 = 13.
    const double x = (i * 97) % 2000;
    const double y = (i * 61) % 2000;
    RivuSketchElement element{.id = "e" + std::to_string(i), .kind = kind, .x = x, .y = y,
                              .width = 160, .height = 90};
    if (kind == RivuSketchElementKind::marker) {
      // The samples zigzag: x runs from 0 to 184 in steps of 8 while y cycles through 0, 12, 24,
      // 36 and 48.
      for (int p = 0; p < 24; ++p) element.points.push_back({p * 8.0, (p % 5) * 12.0});
    } else if (kind == RivuSketchElementKind::text || kind == RivuSketchElementKind::annotation) {
      element.text = "Label " + std::to_string(i);
    } else if (kind == RivuSketchElementKind::icon) {
      element.iconSet = "material";
      element.iconName = "favorite_border_rounded";
    }
    elements.push_back(std::move(element));
  }
  return RivuSketch::create("2027-01-01T00:00:00.000000Z", "sketch-" + std::to_string(index), "p",
                            "Sketch " + std::to_string(index))
      .copyWith({.elements = std::move(elements), .updatedAtIso8601 = updatedAt});
}

// A backend that lists what the benchmark pushes and keeps the cache the catalog writes.
class BenchSketchesGateway final : public SketchesGateway {
 public:
  // The cache may be null: the gallery passes none, and mergeIntoCache then finishes without
  // writing.
  explicit BenchSketchesGateway(std::shared_ptr<RivuClientCache> cache)
      : m_cache(std::move(cache)) {}
  Stream<std::vector<RivuSketch>> observeSketches(std::string) override {
    // Makes a new controller for each observer, and the assignment destroys the one before, so
    // `push` reaches the latest observer only.
    m_list = std::make_unique<StreamController<std::vector<RivuSketch>>>();
    return m_list->stream();
  }
  QCoro::Task<void> saveSketch(RivuSketch) override { co_return; }
  QCoro::Task<void> deleteSketch(RivuSketch) override { co_return; }
  QCoro::Task<bool> isSketchDeleted(std::string, std::string) override { co_return false; }
  // Both arguments are taken by value because they must outlive the caller's statement while the
  // coroutine is suspended.
  QCoro::Task<void> mergeIntoCache(Value keys, std::string projectId) override {
    if (m_cache) co_await m_cache->merge(std::move(keys), std::move(projectId));
  }
  // Needs an earlier observeSketches, since `m_list` is null until then; both benchmarks bind the
  // project before they push.
  void push(std::vector<RivuSketch> list) { m_list->add(std::move(list)); }

 private:
  std::shared_ptr<RivuClientCache> m_cache;
  std::unique_ptr<StreamController<std::vector<RivuSketch>>> m_list;
};

// The previews among the visual descendants of `root` that are shown, and how many painted.
void countPreviews(QQuickItem* root, int& shown, int& painted) {
  // isVisible is the effective state in Qt Quick, so a preview under a hidden parent is not
  // counted as shown.
  if (root->objectName().startsWith(QLatin1String("trevix-code-sketch-preview-")) &&
      root->isVisible()) {
    ++shown;
    // A missing `paintCount` reads as 0, which counts the preview as shown but not painted.
    if (root->property("paintCount").toInt() > 0) ++painted;
  }
  // The recursion adds to the same two counters, so the caller has to set them to zero first.
  for (QQuickItem* child : root->childItems()) countPreviews(child, shown, painted);
}

// ---- The gallery's first frame

void benchGallery(int rounds) {
  // Declared before the engine and the scopes that receive its address, so it is destroyed after
  // them.
  ManualClock clock;
  QQmlEngine engine;
  bench::installQuickServices(engine, &clock, std::make_shared<AppStringResolver>());
  QQmlComponent host(&engine);
  // The Loader stays empty until `scope` is set, which lets the window show a frame without
  // sketches first. setSource hands the scope over as an initial property, so the container has it
  // from its creation.
  host.setData(R"(
      import QtQuick
      import Quilm
      AppTheme {
        palette: Quilm.lightPalette
        property var scope: null
        onScopeChanged: area.setSource("qrc:/qt/qml/TrevixSketches/SketchWorkspaceContainer.qml",
                                       { scope: scope })
        Loader {
          id: area
          anchors.fill: parent
        }
      })",
               QUrl());
  std::vector<RivuSketch> sketches;
  for (int i = 0; i < 50; ++i) {
    // Fifty sketches use the seconds 10 to 59, which gives each its own update time and keeps two
    // digits; a 51st would reach 60.
    sketches.push_back(benchSketch(i, 500, "2027-01-02T00:00:" + std::to_string(10 + i) + "Z"));
  }
  std::vector<double> times;
  // The first round compiles the views; it is not counted.
  for (int round = 0; round <= rounds; ++round) {
    // A new window for each round, so no painted preview is carried over into the next
    // measurement.
    QQuickWindow window;
    window.resize(1200, 900);
    // The caller owns what create returns, and setParentItem sets only the visual parent, hence
    // the `delete root` below. The cast also gives null when the QML failed to load.
    auto* root = qobject_cast<QQuickItem*>(host.create(engine.rootContext()));
    if (!root) throw std::runtime_error(host.errorString().toStdString());
    root->setParentItem(window.contentItem());
    root->setSize(QSizeF(1200, 900));
    window.show();
    // Accepts the first frame that comes, which keeps the cost of opening the window out of the
    // measured time.
    bench::waitForFrame(window, [] { return true; });

    const auto gateway = std::make_shared<BenchSketchesGateway>(nullptr);
    const auto start = SteadyClock::now();
    const auto catalog =
        SketchCatalogProviderImpl::create({.cacheEnabled = false, .gateway = gateway});
    // Binding comes before the push, as the gateway's stream has to exist by then; settling
    // afterwards lets the list arrive before the workspace is made over the catalog.
    bench::awaitTask(catalog->bindProject("p"));
    gateway->push(sketches);
    bench::settle();
    const auto workspace =
        SketchWorkspaceProviderImpl::create(catalog, std::make_shared<sketches_test::QuietConversations>(), clock);
    workspace->toggle();
    auto* scope = new SketchWorkspaceScope({.workspace = workspace,
                                            .addSketchReference = {},
                                            .resolver = std::make_shared<AppStringResolver>(),
                                            .clock = &clock},
                                           root);
    // This assignment triggers onScopeChanged and so the loading of the sketches view. The
    // property is a `var`, so the scope travels as a plain QObject pointer.
    root->setProperty("scope", QVariant::fromValue<QObject*>(scope));
    // With no preview made yet, 0 painted would equal 0 shown, so at least one must be shown. With
    // 12 shown and 11 painted the wait goes on to another frame.
    bench::waitForFrame(window, [&window] {
      int shown = 0;
      int painted = 0;
      countPreviews(window.contentItem(), shown, painted);
      return shown > 0 && painted == shown;
    });
    // Round 0 is left out, so 7 rounds run the loop 8 times and give 7 figures.
    if (round > 0) times.push_back(bench::millisecondsSince(start));
    // The views go first, while the workspace and the catalog they show are still in use; only
    // then are those two disposed, in the reverse order of their making.
    delete root;
    bench::settle();
    workspace->dispose();
    catalog->dispose();
  }
  std::printf("gallery of 50 sketches x 500 elements, first frame: median %.2f ms (goal 300 ms)\n",
              bench::median(times));
}

// ---- The attached image

void benchPng(int rounds) {
  // Built once outside the loop, so the rounds time the rendering and not the making of 1,000
  // elements.
  const RivuSketch sketch = benchSketch(0, 1000, "2027-01-02T00:00:00Z");
  std::vector<double> times;
  std::size_t bytes = 0;
  for (int round = 0; round < rounds; ++round) {
    const auto start = SteadyClock::now();
    bytes = bench::awaitTask(
                SketchRasterizer::renderTrevixRivuSketchPng(sketch, RivuSketchTheme::light))
                .size();
    times.push_back(bench::millisecondsSince(start));
  }
  std::printf("1400 x 1400 PNG of 1,000 elements (%zu bytes): median %.2f ms (goal 200 ms)\n",
              bytes, bench::median(times));
}

// ---- One change written to the client cache beside 12 boards

void benchCacheWrite(int rounds) {
  const auto preferences = EmbeddedPreferencesStore::create(":memory:");
  const auto cache = RivuClientCache::create(preferences);
  bench::awaitTask(cache->selectProject("p"));
  // Twelve boards of 100 ticket entries each.
  for (int board = 0; board < 12; ++board) {
    // Rebuilt for each board and keyed by ticket id; over the 12 boards this makes 1,200 entries.
    Value entries = Value::object();
    for (int i = 0; i < 100; ++i) {
      entries["ticket-" + std::to_string(i)] = {{"id", "ticket-" + std::to_string(i)},
                                                 {"title", "A ticket of the board"},
                                                 {"boardOrder", "a" + std::to_string(i)}};
    }
    // Each board gets its own project id, project-0 to project-11, so that none replaces another.
    bench::awaitTask(cache->saveTicketBoard("account", "project-" + std::to_string(board),
                                            Value{{"ticketBoardEntries", entries}}));
  }
  const auto gateway = std::make_shared<BenchSketchesGateway>(cache);
  // Shares the gateway that holds the cache, so the catalog's merges end in the store that
  // `stored` reads.
  const auto catalog = SketchCatalogProviderImpl::create({.cacheEnabled = true, .gateway = gateway});
  bench::awaitTask(catalog->bindProject("p"));
  std::vector<RivuSketch> sketches;
  for (int i = 0; i < 10; ++i) sketches.push_back(benchSketch(i, 100, "2027-01-02T00:00:00Z"));
  // The first list is delivered before any timing, so the rounds measure a change to known
  // sketches rather than their first arrival.
  gateway->push(sketches);
  bench::settle();
  const auto stored = [&preferences] {
    return preferences->getString(RivuClientCache::kCacheKey).value_or("");
  };
  std::vector<double> times;
  for (int round = 0; round < rounds; ++round) {
    // Taken before the push; read afterwards, it could already hold the new write and the loop
    // would wait for a change that had happened.
    const std::string before = stored();
    // A new name and time in each round make the stored text differ from the last. With the
    // default 21 rounds the seconds run from 10 to 30.
    sketches[0] = sketches[0].copyWith(
        {.name = "Renamed " + std::to_string(round),
         .updatedAtIso8601 = "2027-01-03T00:00:" + std::to_string(10 + round) + "Z"});
    const auto start = SteadyClock::now();
    gateway->push(sketches);
    // The loop polls without sleeping, and processEvents lets the catalog's pending work run
    // meanwhile. The time therefore includes reading and comparing the stored string on each turn.
    const QDeadlineTimer bound(kBound);
    while (stored() == before && !bound.hasExpired()) QCoreApplication::processEvents();
    times.push_back(bench::millisecondsSince(start));
  }
  catalog->dispose();
  std::printf("one sketch change cached beside 12 boards: median %.2f ms (goal 20 ms)\n",
              bench::median(times));
}

}  // namespace
}  // namespace trevix

int main(int argc, char** argv) {
  // Has to precede the QGuiApplication, which picks its platform plugin when constructed; a value
  // set by the user is kept.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  return trevix::bench::benchMain<QGuiApplication>(argc, argv, "trevix_sketches_bench", {},
                                                   [](auto arguments) {
    const int rounds = arguments.rounds;
    trevix::benchGallery(rounds);
    trevix::benchPng(rounds);
    // Three times as many rounds as the others, 21 by default, since one cache write is much
    // shorter than a gallery or an image.
    trevix::benchCacheWrite(rounds * 3);
    return 0;
  });
}
