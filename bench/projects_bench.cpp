// The projects feature, timed:
//  - one change of a catalog of 500 projects (a sent message's note): the sort, the cache map and
//    its write into the client cache, until the write is stored;
//  - the project list of a client cache of 500 projects: from a window that already shows its
//    first frame until the frame with the list drawn (the catalog warmed from the cache, the
//    projects scope and its view made);
//  - Create pressed in the new-project sheet's provider until the frame with the pending row;
//  - Create over a checkout of 10,000 files on the embedded backend until the created project is
//    selected (the folder inspected twice, the repository and project created, the folder
//    recorded, the settings applied, the project listed);
//  - one keystroke of the icon picker's search over the whole icon catalogue (the search and the
//    grid's model made anew);
//  - a project's settings opened from its row until the frame with the sheet drawn;
//  - the 84 x 84 project mark rendered and encoded as PNG.
// A timed program on the offscreen platform unless another is set.
//
//   trevix_projects_bench [--rounds N] [files]     (default: 7 rounds, 10,000 files)

#include "bench_board_project.h"
#include "bench_quick.h"
#include "bench_support.h"

#include "backend/embedded/client/embedded_preferences_store.h"
#include "base/log.h"
#include "fake_projects_gateway.h"
#include "gateway/auth/auth_gateway_impl.h"
#include "gateway/conversation/rivu_project_conversation_gateway_impl.h"
#include "gateway/conversation/rivu_project_conversation_registries.h"
#include "gateway/core/rivu_read_telemetry.h"
#include "gateway/workspace/rivu_client_cache.h"
#include "gateway/workspace/rivu_foundation_workspace_gateway.h"
#include "platform/process/process_table.h"
#include "platform/process/rivu_platform_command_runner.h"
#include "projects/catalog/project_cache.h"
#include "projects/catalog/project_catalog_provider_impl.h"
#include "projects/appearance/project_icon_file.h"
#include "projects/creation/project_creation_provider_impl.h"
#include "projects/views/project_icon_picker_view.h"
#include "projects/views/project_mark_rasterizer.h"
#include "projects/views/project_rows_model.h"
#include "projects/views/projects_scope.h"
#include "projects/workspace_projects_gateway.h"
#include "shell/adapters/project_navigation_adapter.h"
#include "shell/navigation/navigation_provider.h"
#include "shell/texts/app_string_resolver.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QTemporaryDir>
#include <QtGui/QGuiApplication>
#include <QtQml/QQmlComponent>
#include <QtQml/QQmlContext>
#include <QtQml/QQmlEngine>
#include <QtQml/QQmlExtensionPlugin>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

// Runs five measurements of the projects feature in turn and prints median times beside their
// goals. The first three build their own data and drive the catalog, the list or the icon picker
// directly; the fourth renders a mark, and the last creates projects over a real git checkout
// through the workspace gateway. The catalog measurements share one fixture that ties a catalog to
// the shell's navigation. Work that finishes later is awaited by turning the event loop until a
// visible result appears: a changed stored document, a drawn item or a selected project. Setting
// up is kept outside the timed spans wherever it is not part of the figure.
Q_IMPORT_QML_PLUGIN(QuilmPlugin)
Q_IMPORT_QML_PLUGIN(TrevixProjectsPlugin)

namespace trevix {
namespace {

using projects_test::FakeProjectsGateway;
using SteadyClock = std::chrono::steady_clock;

// Size of the made-up catalog. The catalog change counts down from the last index, one project a
// round, so its rounds must not exceed this number.
constexpr int kProjects = 500;
// The longest that one round polls for its result, in the catalog change and in the creation.
constexpr std::chrono::seconds kBound(60);

// The offset gives every id six digits, so index 7 becomes project-100007 and ids sort as text in
// index order. All projects carry the same update time, which leaves a later message time as the
// only difference in age.
RivuProject benchProject(int index) {
  RivuProject project;
  project.id = "project-" + std::to_string(100'000 + index);
  project.name = "Project " + std::to_string(index);
  project.subtitle = "repository/app-" + std::to_string(index);
  project.updatedAtIso8601 = "2027-01-01T00:00:00.000000Z";
  return project;
}

// A client cache document as the catalog reads it when warmed. Project 0 is both the selected id
// and the stored project, and it is also in the list, so the three entries agree.
Value cacheOf500() {
  Value projects = Value::array();
  for (int i = 0; i < kProjects; ++i) projects.push_back(benchProject(i).toMap());
  return Value{{"projects", projects},
               {"selectedProjectId", benchProject(0).id},
               {"project", benchProject(0).toMap()}};
}

// A catalog with the shell's navigation, binding the catalog as the feature bindings do.
struct BenchCatalog {
  // Navigation and catalog need each other, so navigation is made first with a callback that finds
  // the catalog through this object. The callback holds a plain pointer to the fixture, which must
  // therefore stay where it was built. The clock and log are held by address too and must outlive
  // it.
  BenchCatalog(std::shared_ptr<ProjectsGateway> gateway, Clock& clock, DebugLog& log,
               const Value& cache, bool cacheEnabled) {
    navigation = std::make_shared<NavigationProviderImpl>(
        ProjectCache::selectedId(cache), [this](std::string projectId) -> QCoro::Task<void> {
          // The catalog is still null while navigation is being constructed; a project bound that
          // early is passed over.
          if (catalog) co_await catalog->bindProject(std::move(projectId));
        });
    projectNavigation = std::make_shared<ProjectNavigationAdapter>(navigation);
    catalog = ProjectCatalogProviderImpl::create({.accountId = "bench",
                                                  .cacheEnabled = cacheEnabled,
                                                  .gateway = std::move(gateway),
                                                  .sortOrder = RivuProjectSortOrder::lastMessaged,
                                                  .navigation = projectNavigation,
                                                  .clock = &clock,
                                                  .log = &log});
    catalog->warmFromCache(cache);
  }
  // The catalog is disposed while navigation and its adapter still exist, as members are destroyed
  // only after this body, the last declared first.
  ~BenchCatalog() { catalog->dispose(); }

  std::shared_ptr<NavigationProviderImpl> navigation;
  std::shared_ptr<ProjectNavigationAdapter> projectNavigation;
  std::shared_ptr<ProjectCatalogProviderImpl> catalog;
};

// ---- One catalog change of 500 projects

void benchCatalogChange(int rounds) {
  ManualClock clock;
  DebugLog log(clock, std::make_shared<MemoryLogSink>());
  const auto preferences = EmbeddedPreferencesStore::create(":memory:");
  const auto cache = RivuClientCache::create(preferences);
  // Only the cache is supplied. The catalog is never started here, and the one operation timed is
  // a note that ends in a cache write.
  const auto gateway = std::make_shared<WorkspaceProjectsGateway>(
      WorkspaceProjectsGateway::Parts{.workspace = nullptr,
                                      .foundation = nullptr,
                                      .cache = cache,
                                      .warmCaches = nullptr,
                                      .folders = {}});
  BenchCatalog bench(gateway, clock, log, cacheOf500(), /*cacheEnabled=*/true);
  // An empty merge is awaited before the first round, so that its own write cannot be taken for
  // the catalog's.
  bench::awaitTask(cache->merge(Value::object()));
  // The stored document, read without going through the cache's queue: a write queued behind the
  // catalog's own would store the whole document a second time within the measurement.
  const auto stored = [&preferences] {
    // A cache that holds nothing yet reads as empty text, so even a first write shows up as a
    // change.
    return preferences->getString(RivuClientCache::kCacheKey).value_or("");
  };
  std::vector<double> times;
  std::vector<double> changeTimes;
  for (int round = 0; round < rounds; ++round) {
    const std::string before = stored();
    const std::string sentAt = "2027-02-01T00:00:" + std::to_string(10 + round) + ".000000Z";
    const auto start = SteadyClock::now();
    // Every round notes another project at another second, so that the stored text is bound to
    // differ. Round 0 takes project 499 at second 10, round 20 takes project 479 at second 30.
    // Each time is later than the update time all projects start with.
    bench.catalog->noteProjectMessageSent(benchProject(kProjects - 1 - round).id, sentAt);
    // Taken when the call returns, before the event loop turns: this is the immediate part alone.
    // The second figure runs from the same start and includes it.
    changeTimes.push_back(bench::millisecondsSince(start));
    const QDeadlineTimer bound(kBound);
    while (stored() == before && !bound.hasExpired()) QCoreApplication::processEvents();
    times.push_back(bench::millisecondsSince(start));
  }
  std::printf("catalog change of %d projects, sorted:    median %.2f ms\n", kProjects,
              bench::median(changeTimes));
  std::printf("catalog change of %d projects, sorted and cached: median %.2f ms (goal 10 ms)\n",
              kProjects, bench::median(times));
}

// ---- The list drawn from the cache, and the pending row of a creation

// The item named `name` among the visual descendants of `root`.
QQuickItem* findItem(QQuickItem* root, const QString& name) {
  // Depth first, the item itself before its children, and the first match wins. It follows visual
  // children, so it also reaches items that a Loader or StackView has placed. Null means not there
  // yet, which the callers treat as a reason to keep waiting.
  if (root->objectName() == name) return root;
  for (QQuickItem* child : root->childItems()) {
    if (QQuickItem* found = findItem(child, name)) return found;
  }
  return nullptr;
}

void benchListAndPendingRow(int rounds) {
  ManualClock clock;
  DebugLog log(clock, std::make_shared<MemoryLogSink>());
  QQmlEngine engine;
  bench::installQuickServices(engine, &clock, std::make_shared<AppStringResolver>());
  QQmlComponent host(&engine);
  // The list's view is loaded only when the scope property changes, so the host can show an empty
  // first frame and the making of the view still falls inside the timed span.
  host.setData(R"(
      import QtQuick
      import QtQuick.Controls.Basic as C
      import Quilm
      AppTheme {
        palette: Quilm.lightPalette
        property var scope: null
        onScopeChanged: list.setSource("qrc:/qt/qml/TrevixProjects/ProjectsScopeView.qml",
                                       { scope: scope })
        C.StackView {
          anchors.fill: parent
          initialItem: Item {
            Loader {
              id: list
              anchors.fill: parent
            }
          }
        }
      })",
               QUrl());
  const Value cache = cacheOf500();
  std::vector<double> listTimes;
  std::vector<double> pendingTimes;
  std::vector<double> settingsTimes;
  for (int round = 0; round < rounds; ++round) {
    QQuickWindow window;
    window.resize(320, 900);
    auto* root = qobject_cast<QQuickItem*>(host.create(engine.rootContext()));
    if (!root) throw std::runtime_error(host.errorString().toStdString());
    // This sets the visual parent only. Ownership stays with this function, hence the explicit
    // delete at the end of the round.
    root->setParentItem(window.contentItem());
    root->setSize(QSizeF(320, 900));
    window.show();
    // The window's first frame is over before the clock starts, which keeps the cost of opening a
    // window out of the list's figure.
    bench::waitForFrame(window, [] { return true; });

    const auto gateway = std::make_shared<FakeProjectsGateway>();
    const auto start = SteadyClock::now();
    // Built inside the timed span on purpose, since warming 500 projects from the cache is part of
    // what the figure covers.
    BenchCatalog bench(gateway, clock, log, cache, /*cacheEnabled=*/false);
    // Owned by the root item through its parent argument, so deleting the root also deletes the
    // scope, while the catalog and gateway it uses are still alive.
    auto* scope = new ProjectsScope({.catalog = bench.catalog,
                                     .gateway = gateway,
                                     .execution = nullptr,
                                     .activeConversation = {},
                                     .openProject = {},
                                     .folders = {},
                                     .clock = &clock,
                                     .log = &log,
                                     .resolver = std::make_shared<AppStringResolver>()},
                                    root);
    // Triggers the handler in the host that loads the list view, so the scope has to be complete
    // by now.
    root->setProperty("scope", QVariant::fromValue<QObject*>(scope));
    const auto rowShown = [&window](const QString& name) {
      QQuickItem* row = findItem(window.contentItem(), name);
      // An item can exist before it is laid out, so a row counts only when it is visible and has a
      // width.
      return row && row->isVisible() && row->width() > 0;
    };
    bench::waitForFrame(window, [&] {
      return rowShown(QStringLiteral("trevix-code-project-row-") +
                      QString::fromStdString(benchProject(0).id));
    });
    listTimes.push_back(bench::millisecondsSince(start));

    // The gate on creation is closed before the press, as the wait below needs a row that is still
    // marked pending.
    gateway->gate("create").close();
    auto creation = ProjectCreationProviderImpl::create({.folders = {},
                                                         .connectedHostId = std::nullopt,
                                                         .organizationId = "org-1",
                                                         .catalog = bench.catalog,
                                                         .runsLocally = true,
                                                         .gateway = gateway,
                                                         .clock = &clock,
                                                         .log = &log});
    const auto pressed = SteadyClock::now();
    // "Aaa" sorts first in a name order, so the pending row is drawn at the top.
    creation->create("amber", "", "catalog:material:rivu_rounded", "Aaa", "AAA");
    // The id of the pending project is not known beforehand. It is read from the rows model first,
    // and only then is the drawn item with that id looked for.
    bench::waitForFrame(window, [&] {
      const auto& rows = scope->rowsModel()->rows();
      for (const ProjectRow& row : rows) {
        if (row.pending)
          return rowShown(QStringLiteral("trevix-code-project-row-") + row.projectId);
      }
      return false;
    });
    pendingTimes.push_back(bench::millisecondsSince(pressed));
    // The provider is disposed before the gate opens, so the creation that was held back does not
    // go on into the settings measurement.
    creation->dispose();
    gateway->gate("create").open();

    const auto opened = SteadyClock::now();
    scope->openRowSettings(QString::fromStdString(benchProject(1).id));
    bench::waitForFrame(
        window, [&] { return rowShown(QStringLiteral("trevix-code-project-settings-sheet")); });
    settingsTimes.push_back(bench::millisecondsSince(opened));
    // The root goes before the catalog, gateway and window, which are destroyed at the end of the
    // round; the event loop is then settled before the next round builds its own.
    delete root;
    bench::settle();
  }
  std::printf("list of %d cached projects drawn:        median %.2f ms (goal 150 ms)\n", kProjects,
              bench::median(listTimes));
  std::printf("Create pressed to the pending row drawn:  median %.2f ms (goal 50 ms)\n",
              bench::median(pendingTimes));
  std::printf("settings opened to the sheet drawn:       median %.2f ms (goal 150 ms)\n",
              bench::median(settingsTimes));
}

// ---- The icon picker's search and the rendered mark

void benchIconSearch(int rounds) {
  const auto resolver = std::make_shared<AppStringResolver>();
  ProjectIconPickerView picker("violet", "catalog:material:rivu_rounded", resolver);
  // Keystrokes over every set: queries that keep many matches and ones that keep few.
  const std::vector<std::pair<QString, QString>> keystrokes = {
      {QStringLiteral("all"), QStringLiteral("a")},      {QStringLiteral("all"), QStringLiteral("ar")},
      {QStringLiteral("all"), QStringLiteral("arrow")},  {QStringLiteral("material"), QString()},
      {QStringLiteral("material"), QStringLiteral("r")}, {QStringLiteral("all"), QString()}};
  std::vector<double> times;
  for (int round = 0; round < rounds; ++round) {
    for (const auto& [set, query] : keystrokes) {
      // Switching the set is left out of the time, so that only the search itself is measured. Six
      // steps a round give 420 samples for 70 rounds, and an empty query is among them.
      picker.selectSet(set);
      const auto start = SteadyClock::now();
      picker.search(query);
      times.push_back(bench::millisecondsSince(start));
    }
  }
  // The slowest keystroke is shown beside the median, because a single slow one is felt while
  // typing. It needs at least one sample, so at least one round.
  std::printf("icon search keystroke over the catalogue: median %.3f ms, worst %.3f ms (goal 4 ms)\n",
              bench::median(times), *std::max_element(times.begin(), times.end()));
}

void benchMarkRender(int rounds) {
  RivuProject project = benchProject(1);
  project.colorKey = "violet";
  project.iconKey = "catalog:material:rocket_launch_rounded";
  const ProjectIconFile icons = ProjectIconFile::ofThisMachine();
  // Rendered once before the clock starts, so the loading of the font does not weigh on the first
  // sample.
  ProjectMarkRasterizer::render(project, icons);  // the icon font is loaded once
  std::vector<double> times;
  for (int round = 0; round < rounds; ++round) {
    const auto start = SteadyClock::now();
    const QByteArray png = ProjectMarkRasterizer::render(project, icons);
    times.push_back(bench::millisecondsSince(start));
    if (png.isEmpty()) std::printf("the mark was not encoded\n");
  }
  std::printf("84 x 84 mark rendered and encoded:        median %.3f ms (goal 10 ms)\n",
              bench::median(times));
}

// ---- Create over a checkout of many files, on the embedded backend

void benchCreationOverCheckout(int rounds, int files) {
  // Declared first and so destroyed last: the checkout and support folder are removed only after
  // the objects that work in them are gone.
  QTemporaryDir folder;
  const std::filesystem::path root = folder.path().toStdString();
  // Set before the backend and gateways below are built, so that what they look up under this
  // variable lies in the temporary folder. It stays set for the process, and this measurement is
  // the last one main runs.
  qputenv("TREVIX_RIVU_APPLICATION_SUPPORT_DIRECTORY", (root / "support").string().c_str());
  const std::filesystem::path checkout = root / "checkout";
  std::filesystem::create_directories(checkout);
  bench::git(checkout, "init --quiet --initial-branch=main");
  for (int i = 0; i < files; ++i) {
    // A hundred files share a folder: file 250 goes to src/module-2, and 10,000 files fill 100
    // folders.
    const std::filesystem::path file = checkout / ("src/module-" + std::to_string(i / 100)) /
                                       ("file-" + std::to_string(i) + ".txt");
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << "line " << i << "\n";
  }
  bench::git(checkout, "add --all");
  bench::git(checkout, "-c user.name=Bench -c user.email=bench@example.com commit --quiet -m init");
  bench::git(checkout, "remote add origin https://github.com/acme/bench.git");

  // The organization and its member, signed in; its one project is listed beside the created ones.
  bench::BenchBoardProject board(0);
  // The board's own clock is used for every provider here, so that all of them and the backend
  // agree on the time.
  ManualClock& clock = board.clock;
  DebugLog log(clock, std::make_shared<MemoryLogSink>());
  const auto& backend = board.backend;
  const auto& foundation = board.foundation;
  const auto telemetry = std::make_shared<RivuReadTelemetry>(clock, [](const std::string&) {});
  const auto workspace = RivuFoundationWorkspaceGateway::create(
      RivuGatewayServices{.backend = backend,
                          .auth = AuthGatewayImpl::create(backend->services().authentication),
                          .telemetry = telemetry,
                          .proposalJournalRoot = (root / "journal").string()},
      std::make_shared<RivuProjectConversationGatewayImpl>(
          backend, std::make_shared<RivuProjectConversationRegistries>(clock, telemetry)),
      foundation, clock);
  PsProcessTable table(clock);
  RepositoryFolderServices folders;
  // The same folder services go to the gateway and to each creation provider, so both run commands
  // through this one runner.
  folders.runner = std::make_shared<RivuProcessCommandRunner>(clock, table);
  // Stands in for the native folder dialog and answers at once with the checkout, whatever
  // starting folder it is given.
  folders.folderDialog =
      [checkout](std::optional<std::string>) -> QCoro::Task<std::optional<std::string>> {
    co_return checkout.string();
  };
  const auto gateway = std::make_shared<WorkspaceProjectsGateway>(
      WorkspaceProjectsGateway::Parts{.workspace = workspace,
                                      .foundation = foundation,
                                      .cache = nullptr,
                                      .warmCaches = nullptr,
                                      .folders = folders});
  BenchCatalog bench(gateway, clock, log, Value::object(), /*cacheEnabled=*/false);
  // The earlier measurements only warm their catalog from a document. This one has an empty cache
  // and must be started to learn of projects from the gateway.
  bench.catalog->start();

  std::vector<double> times;
  for (int round = 0; round < rounds; ++round) {
    auto creation = ProjectCreationProviderImpl::create({.folders = folders,
                                                         .connectedHostId = std::nullopt,
                                                         .organizationId = "org-bench",
                                                         .catalog = bench.catalog,
                                                         .runsLocally = true,
                                                         .gateway = gateway,
                                                         .clock = &clock,
                                                         .log = &log});
    // The folder is chosen and awaited before the clock starts, so the figure begins at the press
    // of Create. The provider is passed as a parameter, which gives the coroutine its own shared
    // pointer.
    bench::awaitTask(
        [](std::shared_ptr<ProjectCreationProviderImpl> provider) -> QCoro::Task<void> {
          co_await provider->chooseFolder();
        }(creation));
    // The name must differ in every round: the project of the round before is still selected when
    // the next wait begins, and the name is what tells the two apart.
    const std::string name = "Bench " + std::to_string(round);
    const auto start = SteadyClock::now();
    creation->create("amber", "", "catalog:material:rivu_rounded", name,
                     "BENCH" + std::to_string(round));
    const QDeadlineTimer bound(kBound);
    while (!bound.hasExpired()) {
      const std::optional<RivuProject> selected = bench.catalog->state().project();
      if (selected && selected->name == name &&
          !ProjectCatalogProviderImpl::isPendingProject(*selected)) {
        break;
      }
      QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    }
    times.push_back(bench::millisecondsSince(start));
    creation->dispose();
  }
  workspace->dispose();
  std::printf("Create over %d files to selected:      median %.2f ms (goal 1500 ms)\n", files,
              bench::median(times));
}

}  // namespace
}  // namespace trevix

int main(int argc, char** argv) {
  // The platform is chosen when the application object is constructed, so the default has to be in
  // the environment before that. A value set by the caller is kept.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  const trevix::bench::FinishPendingWorkAtExit finishing;
  const trevix::bench::RoundsAndFiles settings = trevix::bench::roundsAndFiles(argc, argv);
  // The cheaper measurements get more rounds for a steadier median. With 7 rounds the catalog
  // change runs 21 times, the icon search and the mark 70 times each, the list and the creation 7
  // times.
  trevix::benchCatalogChange(settings.rounds * 3);
  trevix::benchListAndPendingRow(settings.rounds);
  trevix::benchIconSearch(settings.rounds * 10);
  trevix::benchMarkRender(settings.rounds * 10);
  trevix::benchCreationOverCheckout(settings.rounds, settings.files);
  return 0;
}
