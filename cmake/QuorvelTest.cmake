# quorvel_add_test(<name> SOURCES <files...> LIBS <targets...> [LINUX_ONLY])
# One GoogleTest executable per library; LINUX_ONLY marks tests that need the
# adapter simulator (an LD_PRELOAD library), which the Windows build skips.
function(quorvel_add_test name)
  cmake_parse_arguments(ARG "LINUX_ONLY" "" "SOURCES;LIBS" ${ARGN})
  if(ARG_LINUX_ONLY AND WIN32)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} quorvel::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 600)
endfunction()
