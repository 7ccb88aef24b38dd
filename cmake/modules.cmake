# Shared build settings and the helpers every module folder uses.

add_library(stw_build_flags INTERFACE)
# Designated initializers leave the other members at their defaults on
# purpose; GCC would warn about each of them.
# A dropped Result or Status (both [[nodiscard]]) is an error, not a warning.
target_compile_options(stw_build_flags INTERFACE -Wall -Wextra -Wpedantic -Wshadow
  -Wno-missing-field-initializers -Werror=unused-result)
target_compile_definitions(stw_build_flags INTERFACE $<$<CONFIG:Debug>:_GLIBCXX_ASSERTIONS>)
target_include_directories(stw_build_flags INTERFACE ${PROJECT_SOURCE_DIR}/src)

# address comes with UndefinedBehaviorSanitizer, whose findings fail the
# program as AddressSanitizer's do instead of scrolling past.
if(STW_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
    -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(STW_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT STW_SANITIZE STREQUAL "")
  message(FATAL_ERROR "STW_SANITIZE must be address, thread or empty")
endif()

# stw_module(NAME SOURCES ... DEPS ...): one static library per module folder,
# stw_NAME with the alias stw::NAME.
function(stw_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(stw_${name} STATIC ${ARG_SOURCES})
  add_library(stw::${name} ALIAS stw_${name})
  target_link_libraries(stw_${name} PUBLIC stw_build_flags ${ARG_DEPS})
endfunction()

# stw_module_test(NAME SOURCES ... DEPS ...): the module's unit tests, one ctest
# entry per test case, labelled NAME (CI picks a sanitizer by label).
function(stw_module_test name)
  if(NOT STW_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(stw_${name}_test ${ARG_SOURCES})
  target_link_libraries(stw_${name}_test PRIVATE stw::${name} ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(stw_${name}_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120 LABELS ${name})
endfunction()
