# Compiler launcher and warning policy shared by every target of ours.

find_program(TREVIX_CCACHE ccache)
if(TREVIX_CCACHE)
  # Precompiled headers are only cacheable with these sloppiness settings.
  set(CMAKE_CXX_COMPILER_LAUNCHER
      ${CMAKE_COMMAND} -E env
      "CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime"
      # Relative paths let trees share one cache; a precompiled header still holds its tree's
      # absolute path, so only trees at one path share what is compiled with it.
      "CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}" "CCACHE_NOHASHDIR=1"
      ${TREVIX_CCACHE})
endif()

# One build instrumented with AddressSanitizer and UndefinedBehaviorSanitizer, leaks checked at
# exit: scripts/test, and so CI, builds and runs the tests this way. Every target of the
# project is instrumented, so set before any is created.
option(TREVIX_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(TREVIX_SANITIZE)
  # Line tables (-g1) are all the reports need, and compile a third faster than full debug info.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer -g1)
  # The tests run with detect_stack_use_after_return=0 (scripts/test), so the fake-stack code
  # that Clang otherwise puts in every function for that check would never run: it is left out,
  # which compiles and runs a little faster. Enable both together if that check is wanted.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_compile_options(-fsanitize-address-use-after-return=never)
  endif()
  add_link_options(-fsanitize=address,undefined)
endif()

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # A precompiled header stamped with its inputs' times differs in every build, so nothing compiled
  # with it would ever come from ccache.
  add_compile_options("SHELL:-Xclang -fno-pch-timestamp")
  find_program(TREVIX_LLD NAMES ld.lld-16 ld.lld)
  if(TREVIX_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

# A library's calls of its own functions bind inside it when it is linked, as Qt's own libraries
# do: the loader then resolves about a third of the symbols it did, which was most of the
# program's start before its first line ran.
add_link_options("$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,SHARED_LIBRARY>:LINKER:-Bsymbolic-functions>")

add_library(trevix_warnings INTERFACE)
target_compile_options(trevix_warnings INTERFACE
  -Wall -Wextra -Wpedantic $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local> -Wnon-virtual-dtor -Wcast-align
  -Wimplicit-fallthrough -Werror)
# GCC 12 reports false positives inside coroutine frames and nlohmann's variant storage, and,
# once optimising, about std::string's inlined copies.
target_compile_options(trevix_warnings INTERFACE
  $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized -Wno-dangling-reference -Wno-mismatched-new-delete>
  $<$<CXX_COMPILER_ID:GNU>:-Wno-stringop-overflow -Wno-stringop-overread -Wno-array-bounds -Wno-restrict>)
target_compile_definitions(trevix_warnings INTERFACE
  QT_NO_KEYWORDS QT_NO_CAST_FROM_ASCII QT_NO_CAST_TO_ASCII QT_NO_NARROWING_CONVERSIONS_IN_CONNECT
  QT_USE_QSTRINGBUILDER)
