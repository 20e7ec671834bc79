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
  if(QUORVEL_TEST_FIXTURE)
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED ${QUORVEL_TEST_FIXTURE})
  endif()
endfunction()

# usbsim_add_test(<name> SOURCES <files...> LIBS <targets...> [ENVIRONMENT <var=value>...])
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
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;ENVIRONMENT" ${ARGN})
  if(WIN32)
    return()
  endif()
  quorvel_add_test(${name} SOURCES ${ARG_SOURCES} LIBS ${ARG_LIBS} usbsim LINUX_ONLY)
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "LD_PRELOAD=${USBSIM_PRELOAD}")
  if(ARG_ENVIRONMENT)
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT ${ARG_ENVIRONMENT})
  endif()
endfunction()
