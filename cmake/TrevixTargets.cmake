# trevix_add_library(<name> [STATIC] SOURCES ... DEPS ... [PCH ...])
#   One shared library per folder under src/: each test program and tool links one copy of
#   each library instead of carrying its own, which keeps links short and programs small.
#   STATIC for a QML module whose plugin the programs link statically. DEPS is the folder's dependency list: it is the
#   architecture, so only name layers below this one. The library exposes only its own folder:
#   its include root in the build tree holds one link named like the folder under src/
#   (<build>/include/trevix_models/models -> src/models), so a target sees its own headers and
#   its dependencies' and an upward include does not compile.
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

# Unity builds: each target compiles its sources in batches, so the headers, template
# instantiations and coroutine frames that neighbouring sources share are compiled once per batch
# instead of once per source (about half the CPU time of a cold build). Names at file scope must
# therefore be unique within a target, anonymous namespaces included. Configure with
# -DTREVIX_UNITY_BUILD=OFF to compile one source at a time while editing a single file often.
option(TREVIX_UNITY_BUILD "Compile each target's sources in batches" ON)
set(TREVIX_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per unity batch")
# Targets whose file-scope names still clash in a batch; each compiles one source at a time until
# its names are made unique.
set(TREVIX_UNITY_PENDING platform_orchestrator_tests)

function(trevix_unity target)
  if(TREVIX_UNITY_BUILD AND NOT target IN_LIST TREVIX_UNITY_PENDING)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON
      UNITY_BUILD_BATCH_SIZE ${TREVIX_UNITY_BATCH_SIZE})
  endif()
endfunction()

# A test's limit in seconds; the sanitizers make every test about two to three times slower.
if(TREVIX_SANITIZE)
  set(TREVIX_TEST_TIMEOUT 360)
else()
  set(TREVIX_TEST_TIMEOUT 120)
endif()

function(trevix_add_library name)
  cmake_parse_arguments(ARG "STATIC" "" "SOURCES;DEPS;PCH" ${ARGN})
  if(ARG_STATIC)
    add_library(${name} STATIC ${ARG_SOURCES})
  else()
    add_library(${name} SHARED ${ARG_SOURCES})
  endif()
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE trevix_warnings)
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  if(folder STREQUAL "" OR folder MATCHES "^\\.\\.")
    message(FATAL_ERROR "trevix_add_library(${name}) must be called from a folder under src/")
  endif()
  set(root ${PROJECT_BINARY_DIR}/include/${name})
  get_filename_component(parent ${root}/${folder} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${root}/${folder} SYMBOLIC)
  target_include_directories(${name} PUBLIC ${root})
  target_precompile_headers(${name} PRIVATE ${TREVIX_PCH_HEADERS} ${ARG_PCH})
  trevix_unity(${name})
endfunction()

function(trevix_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PROPERTIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} trevix_test_support trevix_warnings)
  target_precompile_headers(${name} REUSE_FROM trevix_test_support)
  trevix_unity(${name})
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" TIMEOUT ${TREVIX_TEST_TIMEOUT} ${ARG_PROPERTIES})
endfunction()

# trevix_add_quick_test(<name> SOURCES ... DEPS ...)
#   A GoogleTest executable for views: a GUI application with the design system's QML module,
#   run on the offscreen platform; image artefacts go to build/artefacts.
function(trevix_add_quick_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} trevix_quick_test_support trevix_warnings)
  target_precompile_headers(${name} REUSE_FROM trevix_quick_test_support)
  trevix_unity(${name})
  # One variable per property: the discovery splits a list value at its semicolons, which would
  # lose the second variable (and the time-out after it).
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES
      ENVIRONMENT "QT_QPA_PLATFORM=offscreen"
      ENVIRONMENT_MODIFICATION "TREVIX_ARTEFACT_DIR=set:${PROJECT_BINARY_DIR}/artefacts"
      TIMEOUT ${TREVIX_TEST_TIMEOUT})
endfunction()
