# One GoogleTest executable per test source, linked against the given libraries and the shared
# test main (a Qt application on the offscreen platform). Each executable is one ctest entry,
# so a fixture that starts a server does it once per executable rather than once per case.
# A test that needs a wrapper (a private D-Bus session, say) ships NAME.wrap beside it: the
# wrapper is run with the test binary as its first argument.
#   ostrel_add_test(NAME SOURCE [MORE_SOURCES...] LIBS lib...)
function(ostrel_add_test name source)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  # The source is named relative to the calling CMakeLists.txt.
  get_filename_component(path "${source}" ABSOLUTE)
  get_filename_component(dir "${path}" DIRECTORY)
  # Further sources after the first make one test program of several files.
  add_executable(${name} "${source}" ${ARG_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} ostrel-testmain)
  target_compile_definitions(${name} PRIVATE
    OSTREL_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    OSTREL_BINARY_DIR="${CMAKE_BINARY_DIR}"
    OSTREL_SHARED_DATA="${OSTREL_SHARED_DATA}")
  add_dependencies(${name} ostrel-resources)
  if(EXISTS "${dir}/${name}.wrap")
    add_test(NAME ${name} COMMAND sh "${dir}/${name}.wrap" $<TARGET_FILE:${name}>)
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" TIMEOUT 400)
  ostrel_sanitizer_env(${name})
endfunction()

# Adds the sanitizers' settings to a test's environment; a test added with add_test calls
# it itself. Children the test starts (the command-line checker, helper tools) inherit them.
function(ostrel_sanitizer_env name)
  if(OSTREL_TSAN)
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT
                 "TSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/tsan.supp ignore_noninstrumented_modules=1")
  endif()
endfunction()
