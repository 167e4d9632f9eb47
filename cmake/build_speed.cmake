# Build speed: shared precompiled headers and unity builds for the test programs.
#
# Two precompiled headers per build folder, each compiled once and reused by every target
# (REUSE_FROM), so they are built with exactly the flags of their users (sanitizers, -g1 -gz,
# the Asio/Beast separate-compilation definitions):
#   orbalune_pch       the standard headers most units use and nlohmann/json; taken by every
#                      library and program that chose no other one
#   orbalune_test_pch  the same and GoogleTest/GoogleMock; taken by every test program
#                      (orbalune_test) and every target that links GoogleTest
# A target built with other compile options than the top folder's (-fPIC, hidden visibility,
# its own COMPILE_OPTIONS such as the ThreadSanitizer test) keeps compiling without one, as does
# a target with ORBALUNE_NO_PCH set. -Winvalid-pch reports a header that GCC had to skip.
#
# A header's contents are visible to every unit that takes it: a unit must still include what
# it uses (configure with -DORBALUNE_PCH=OFF to check that it does).

# What the headers hold follows a sample of units compiled alone with and without them
# (ASan, -O0 -g1 -gz; README, Build times): the standard headers and nlohmann/json saved about
# 8% in the libraries' units and GoogleTest about 5% in the tests' units; Asio's core headers
# made the header slower to load than they saved, also in the units that use Asio, and stay out.
set(ORBALUNE_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstdint> <cstring> <expected> <filesystem>
  <functional> <map> <memory> <mutex> <optional> <ranges> <span> <string> <string_view>
  <thread> <unordered_map> <utility> <variant> <vector>
  <nlohmann/json.hpp>)
set(ORBALUNE_TEST_PCH_HEADERS ${ORBALUNE_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)

set(_orbalune_pch_anchor ${CMAKE_BINARY_DIR}/orbalune_pch_anchor.cpp)
file(CONFIGURE OUTPUT ${_orbalune_pch_anchor}
  CONTENT "// Compiled only to build the shared precompiled header of its target.\n")

if(ORBALUNE_PCH)
  add_library(orbalune_pch OBJECT ${_orbalune_pch_anchor})
  target_link_libraries(orbalune_pch PRIVATE Boost::headers nlohmann_json::nlohmann_json)
  target_precompile_headers(orbalune_pch PRIVATE ${ORBALUNE_PCH_HEADERS})
endif()

# The test programs' header; called once GoogleTest is found.
function(orbalune_add_test_pch)
  if(ORBALUNE_PCH)
    add_library(orbalune_test_pch OBJECT ${_orbalune_pch_anchor})
    target_link_libraries(orbalune_test_pch PRIVATE Boost::headers nlohmann_json::nlohmann_json
      GTest::gtest GTest::gmock)
    target_precompile_headers(orbalune_test_pch PRIVATE ${ORBALUNE_TEST_PCH_HEADERS})
  endif()
endfunction()

# A test program: the test precompiled header and a unity build (its sources compiled in
# batches of ORBALUNE_UNITY_BATCH_SIZE). Names local to a test file (anonymous namespace,
# static) meet those of the other files of its batch, so two files of one program must not
# each define a helper of the same name. A source that must stay a unit of its own is listed
# with set_source_files_properties(... PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON).
function(orbalune_test_build_speed target)
  if(ORBALUNE_PCH)
    target_precompile_headers(${target} REUSE_FROM orbalune_test_pch)
  endif()
  if(ORBALUNE_UNITY_TESTS)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ORBALUNE_UNITY_BATCH_SIZE})
    # GCC takes a test file included by the unity unit for a header and warns about every test
    # class whose fixture lives in the file's anonymous namespace; in the unit it is still local.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

function(_orbalune_targets_under dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    _orbalune_targets_under(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Gives every C++ library and program under `dir` that took no precompiled header of its own
# the shared one (the test header when it links GoogleTest), where its compile options match.
function(orbalune_apply_pch dir)
  if(NOT ORBALUNE_PCH)
    return()
  endif()
  get_target_property(reference_options orbalune_pch COMPILE_OPTIONS)
  _orbalune_targets_under(${dir} targets)
  foreach(t ${targets})
    if(t STREQUAL "orbalune_pch" OR t STREQUAL "orbalune_test_pch")
      continue()
    endif()
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(own ${t} PRECOMPILE_HEADERS)
    get_target_property(reuse ${t} PRECOMPILE_HEADERS_REUSE_FROM)
    get_target_property(opt_out ${t} ORBALUNE_NO_PCH)
    get_target_property(pic ${t} POSITION_INDEPENDENT_CODE)
    get_target_property(visibility ${t} CXX_VISIBILITY_PRESET)
    get_target_property(options ${t} COMPILE_OPTIONS)
    if(own OR reuse OR opt_out OR pic OR visibility OR NOT "${options}" STREQUAL "${reference_options}")
      continue()
    endif()
    get_target_property(sources ${t} SOURCES)
    if(NOT sources MATCHES "\\.cpp")
      continue()
    endif()
    get_target_property(links ${t} LINK_LIBRARIES)
    if(TARGET orbalune_test_pch AND "${links}" MATCHES "GTest::")
      target_precompile_headers(${t} REUSE_FROM orbalune_test_pch)
    else()
      target_precompile_headers(${t} REUSE_FROM orbalune_pch)
    endif()
  endforeach()
endfunction()
