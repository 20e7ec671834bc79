include(GoogleTest)

# quorvel_add_test(<name> SOURCES <files...> LIBS <targets...> [LINUX_ONLY]
#                  [ENVIRONMENT <var=value>...]
#                  [EACH_CASE [SERIAL <Suite.Case>...] [LOCK <lock> LOCKED <Suite.Case>...]])
# One GoogleTest executable per library; LINUX_ONLY marks tests that need the
# adapter simulator (an LD_PRELOAD library), which the Windows build skips.
# EACH_CASE registers every case as a CTest test of its own, <name>.<Suite>.<Case>, so that
# ctest -j spreads a slow executable's cases: the SERIAL ones run alone (RUN_SERIAL), the LOCKED
# ones one at a time with every other case that holds <lock>, beside the rest. A case named
# there that the executable does not have becomes a failing test, so that a rename cannot
# quietly put a case beside others.
function(quorvel_add_test name)
  cmake_parse_arguments(ARG "LINUX_ONLY;EACH_CASE" "LOCK" "SOURCES;LIBS;ENVIRONMENT;SERIAL;LOCKED"
                        ${ARGN})
  if(ARG_LINUX_ONLY AND WIN32)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} quorvel::gtest_main)
  set(props TIMEOUT 600)
  if(QUORVEL_TEST_FIXTURE)
    list(APPEND props FIXTURES_REQUIRED ${QUORVEL_TEST_FIXTURE})
  endif()
  if(NOT ARG_EACH_CASE)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES ${props})
    if(ARG_ENVIRONMENT)
      set_tests_properties(${name} PROPERTIES ENVIRONMENT "${ARG_ENVIRONMENT}")
    endif()
    return()
  endif()

  # Listed when ctest starts, so that instrumented builds run nothing at build time.
  gtest_discover_tests(${name} TEST_PREFIX ${name}. TEST_LIST ${name}_CASES NO_PRETTY_VALUES
                       DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
  # The properties are set by a script of our own after the listing: the module's PROPERTIES
  # would split an ENVIRONMENT of several entries.
  list(JOIN props " " props)
  string(CONCAT script
    "if(NOT ${name}_CASES)\n"
    "  return()\n"
    "endif()\n"
    "foreach(case IN LISTS ${name}_CASES)\n"
    "  set_tests_properties(\"\${case}\" PROPERTIES ${props} ENVIRONMENT [==[${ARG_ENVIRONMENT}]==])\n"
    "endforeach()\n"
    "function(quorvel_case_properties case)\n"
    "  list(FIND ${name}_CASES \"${name}.\${case}\" at)\n"
    "  if(at LESS 0)\n"
    "    message(WARNING \"${name} has no case \${case}\")\n"
    "    add_test(\"${name}.no_such_case.\${case}\" \"${CMAKE_COMMAND}\" -E false)\n"
    "  else()\n"
    "    set_tests_properties(\"${name}.\${case}\" PROPERTIES \${ARGN})\n"
    "  endif()\n"
    "endfunction()\n")
  foreach(case IN LISTS ARG_SERIAL)
    string(APPEND script "quorvel_case_properties([==[${case}]==] RUN_SERIAL TRUE)\n")
  endforeach()
  foreach(case IN LISTS ARG_LOCKED)
    string(APPEND script "quorvel_case_properties([==[${case}]==] RESOURCE_LOCK ${ARG_LOCK})\n")
  endforeach()
  set(script_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_case_properties.cmake")
  file(GENERATE OUTPUT ${script_file} CONTENT "${script}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script_file})
endfunction()

# usbsim_add_test(<name> SOURCES <files...> LIBS <targets...> [ENVIRONMENT <var=value>...]
#                 [EACH_CASE ...as quorvel_add_test])
# A test that runs on the adapter simulator: linked with usbsim (for usbsim/sim.hpp) and
# started with libusbsim.so preloaded, exactly as the programs run on it. USBSIM_PRELOAD is
# that LD_PRELOAD value (a generator expression), for tests that spawn the programs.
set(USBSIM_PRELOAD "$<TARGET_FILE:usbsim>")
if(QUORVEL_SANITIZE AND NOT WIN32)
  # The sanitizer runtime must come first among the preloaded libraries.
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
                  OUTPUT_VARIABLE usbsim_asan OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(USBSIM_PRELOAD "${usbsim_asan}:$<TARGET_FILE:usbsim>")
endif()
if(QUORVEL_TSAN AND NOT WIN32)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libtsan.so
                  OUTPUT_VARIABLE usbsim_tsan OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(USBSIM_PRELOAD "${usbsim_tsan}:$<TARGET_FILE:usbsim>")
endif()
function(usbsim_add_test name)
  cmake_parse_arguments(ARG "EACH_CASE" "LOCK" "SOURCES;LIBS;ENVIRONMENT;SERIAL;LOCKED" ${ARGN})
  if(WIN32)
    return()
  endif()
  set(each_case)
  if(ARG_EACH_CASE)
    set(each_case EACH_CASE SERIAL ${ARG_SERIAL} LOCK ${ARG_LOCK} LOCKED ${ARG_LOCKED})
  endif()
  quorvel_add_test(${name} SOURCES ${ARG_SOURCES} LIBS ${ARG_LIBS} usbsim LINUX_ONLY
                   ENVIRONMENT "LD_PRELOAD=${USBSIM_PRELOAD}" ${ARG_ENVIRONMENT} ${each_case})
endfunction()
