# trevix_add_library(<name> [STATIC] SOURCES ... DEPS ... [PCH ...])
#   One shared library per folder under src/: each test program and tool links one copy of
#   each library instead of carrying its own, which keeps links short and programs small.
#   STATIC for a QML module whose plugin the programs link statically. DEPS is the folder's dependency list: it is the
#   architecture, so only name layers below this one. The library exposes only its own folder:
#   its include root in the build tree holds one link named like the folder under src/
#   (<build>/include/trevix_models/models -> src/models), so a target sees its own headers and
#   its dependencies' and an upward include does not compile.
# trevix_add_test(<name> SOURCES ... DEPS ... [SHARDS <n>] [PROPERTIES <test property> <value> ...])
#   One GoogleTest executable, registered with CTest as <n> shards (default 2), <name>/0 .. <name>/<n-1>,
#   each running its share of the cases in one process; PROPERTIES are added to every shard's (for
#   example a fixture the tests require). One case: <build>/tests/.../<name> --gtest_filter=Suite.Case.

# What nearly every source includes, precompiled once for all libraries and programs of ours
# (trevix_pch below) and once for all test programs (trevix_test_support's, compiled without debug
# information). A precompiled header of one's own costs about 5 CPU-seconds to build, so a target
# has one only when it passes extra headers (PCH).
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
# Batches of 32 compile in about two thirds of the CPU time that batches of eight take (the
# headers and instantiations that sources share are compiled once for more of them); an edit
# recompiles its whole batch.
option(TREVIX_UNITY_BUILD "Compile each target's sources in batches" ON)
set(TREVIX_UNITY_BATCH_SIZE 32 CACHE STRING "Sources per unity batch")
# Targets whose file-scope names still clash in a batch; each compiles one source at a time until
# its names are made unique.
set(TREVIX_UNITY_PENDING)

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
# A shard's limit: its cases run one after another, so it has room for several slow ones.
math(EXPR TREVIX_TEST_SHARD_TIMEOUT "${TREVIX_TEST_TIMEOUT} * 3")

# The owner of the precompiled header that libraries and programs share (see TREVIX_PCH_HEADERS).
# A user of a precompiled header must match its owner's position independence and sanitizers (it
# may add macro definitions): the owner links what every library links, and Qt makes everything
# position-independent. Called once, before the first library.
function(trevix_add_shared_pch)
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/trevix_pch.cpp
    CONTENT "// The unit of the shared precompiled header's owner; it holds nothing.\n")
  add_library(trevix_pch STATIC ${PROJECT_BINARY_DIR}/trevix_pch.cpp)
  target_link_libraries(trevix_pch PRIVATE Qt6::Core QCoro6::Core nlohmann_json::nlohmann_json
    trevix_warnings)
  target_precompile_headers(trevix_pch PRIVATE ${TREVIX_PCH_HEADERS})
endfunction()

# Gives every target under `directory` (and its subfolders) that compiles without a precompiled
# header the shared one, and batches its sources: programs, QML plugins and their generated
# registrations would otherwise parse Qt, QCoro and the JSON library each on their own. Resource
# objects are left alone: they include no header.
function(trevix_precompile_remaining directory)
  get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$"
       OR target STREQUAL "trevix_pch" OR target MATCHES "_resources_[0-9]+$")
      continue()
    endif()
    get_target_property(own ${target} PRECOMPILE_HEADERS)
    get_target_property(reused ${target} PRECOMPILE_HEADERS_REUSE_FROM)
    if(own OR reused)
      continue()
    endif()
    target_precompile_headers(${target} REUSE_FROM trevix_pch)
    trevix_unity(${target})
  endforeach()
  get_property(subdirectories DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
  foreach(subdirectory IN LISTS subdirectories)
    trevix_precompile_remaining(${subdirectory})
  endforeach()
endfunction()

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
  if(ARG_PCH)
    target_precompile_headers(${name} PRIVATE ${TREVIX_PCH_HEADERS} ${ARG_PCH})
  else()
    target_precompile_headers(${name} REUSE_FROM trevix_pch)
  endif()
  trevix_unity(${name})
endfunction()

# A process per case cost more than most cases (a sanitized program with its libraries starts in
# 0.3 to 1.5 s), so each program runs in a few shards, GoogleTest's own split of its cases.
function(trevix_add_test_shards name shards)
  math(EXPR last "${shards} - 1")
  foreach(index RANGE ${last})
    add_test(NAME ${name}/${index} COMMAND ${name})
    set_tests_properties(${name}/${index} PROPERTIES
      ENVIRONMENT "QT_QPA_PLATFORM=offscreen;GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${index}"
      TIMEOUT ${TREVIX_TEST_SHARD_TIMEOUT} ${ARGN})
  endforeach()
endfunction()

function(trevix_add_test name)
  cmake_parse_arguments(ARG "" "SHARDS" "SOURCES;DEPS;PROPERTIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} trevix_test_support trevix_warnings)
  target_precompile_headers(${name} REUSE_FROM trevix_test_support)
  trevix_unity(${name})
  if(NOT ARG_SHARDS)
    set(ARG_SHARDS 2)
  endif()
  trevix_add_test_shards(${name} ${ARG_SHARDS} ${ARG_PROPERTIES})
endfunction()

# trevix_add_quick_test(<name> SOURCES ... DEPS ... [SHARDS <n>])
#   A GoogleTest executable for views: a GUI application with the design system's QML module,
#   run on the offscreen platform in shards as above; image artefacts go to build/artefacts.
function(trevix_add_quick_test name)
  cmake_parse_arguments(ARG "" "SHARDS" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} trevix_quick_test_support trevix_warnings)
  target_precompile_headers(${name} REUSE_FROM trevix_test_support)
  trevix_unity(${name})
  if(NOT ARG_SHARDS)
    set(ARG_SHARDS 2)
  endif()
  trevix_add_test_shards(${name} ${ARG_SHARDS}
    ENVIRONMENT_MODIFICATION "TREVIX_ARTEFACT_DIR=set:${PROJECT_BINARY_DIR}/artefacts")
endfunction()

# QML compiled to byte code in the build (qmlcachegen): no engine parses or compiles our views when
# it loads them, which the program's first screens and each view's first opening would otherwise
# wait for. Byte code only: the C++ that qmlcachegen can generate for bindings would cost the
# build several times what it saves at run time.
option(TREVIX_QML_CACHEGEN "Compile the QML views to byte code in the build" ON)

# A QML module of ours (the arguments of qt_add_qml_module), compiled as TREVIX_QML_CACHEGEN says.
function(trevix_add_qml_module target)
  if(TREVIX_QML_CACHEGEN)
    qt_add_qml_module(${target} ${ARGN})
    set_target_properties(${target} PROPERTIES QT_QMLCACHEGEN_ARGUMENTS --only-bytecode)
  else()
    qt_add_qml_module(${target} NO_CACHEGEN ${ARGN})
  endif()
endfunction()
