# trevix_add_library(<name> SOURCES ... DEPS ... [PCH ...])
#   One static library per folder under src/. DEPS is the folder's dependency list: it is the
#   architecture, so only name layers below this one.
# trevix_add_test(<name> SOURCES ... DEPS ... [PROPERTIES <test property> <value> ...])
#   One GoogleTest executable, each test registered with CTest; PROPERTIES are added to every
#   test's (for example a fixture the tests require).

set(TREVIX_PCH_HEADERS
  <QtCore/QObject>
  <QtCore/QString>
  <QtCore/QByteArray>
  <nlohmann/json.hpp>
  <qcoro/qcorotask.h>
  <chrono>
  <functional>
  <memory>
  <optional>
  <string>
  <string_view>
  <vector>)

function(trevix_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PCH" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE trevix_warnings)
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_precompile_headers(${name} PRIVATE ${TREVIX_PCH_HEADERS} ${ARG_PCH})
endfunction()

function(trevix_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PROPERTIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} trevix_test_support trevix_warnings)
  target_precompile_headers(${name} REUSE_FROM trevix_test_support)
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" TIMEOUT 120 ${ARG_PROPERTIES})
endfunction()
