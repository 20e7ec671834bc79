# The Windows build's dependencies, under the same target names as cmake/LinuxDeps.cmake.
# Everything comes from Debian packages or is built here from their sources; nothing of
# it is committed.
set(QUORVEL_MINGW_ROOT /usr/x86_64-w64-mingw32)

# Programs and DLLs land together in bin/, so libusb-1.0.dll sits beside every .exe.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)

# windows.h comes in through spdlog in most files; keep its min/max macros out of C++.
add_compile_definitions($<$<COMPILE_LANGUAGE:CXX>:NOMINMAX> $<$<COMPILE_LANGUAGE:CXX>:WIN32_LEAN_AND_MEAN>)

find_package(Threads REQUIRED)

# zlib: libz-mingw-w64-dev, linked statically so no zlib1.dll has to travel along.
find_library(QUORVEL_MINGW_ZLIB NAMES libz.a REQUIRED)
add_library(quorvel::zlib STATIC IMPORTED)
set_target_properties(quorvel::zlib PROPERTIES IMPORTED_LOCATION ${QUORVEL_MINGW_ZLIB}
                      INTERFACE_INCLUDE_DIRECTORIES ${QUORVEL_MINGW_ROOT}/include)

# fmt and spdlog: Debian's headers, header-only. Only these two folders are staged for
# the cross compiler; the host's /usr/include must never be on its path.
set(QUORVEL_STAGING_INCLUDE ${CMAKE_BINARY_DIR}/staging/include)
foreach(dir fmt spdlog)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} is missing; run scripts/setup")
  endif()
  file(COPY /usr/include/${dir} DESTINATION ${QUORVEL_STAGING_INCLUDE})
endforeach()
add_library(quorvel::fmt INTERFACE IMPORTED)
set_target_properties(quorvel::fmt PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${QUORVEL_STAGING_INCLUDE}
                      INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY)
add_library(quorvel::spdlog INTERFACE IMPORTED)
set_target_properties(quorvel::spdlog PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${QUORVEL_STAGING_INCLUDE}
  INTERFACE_COMPILE_DEFINITIONS "SPDLOG_HEADER_ONLY;SPDLOG_FMT_EXTERNAL"
  INTERFACE_LINK_LIBRARIES "quorvel::fmt;Threads::Threads")

# GoogleTest/GoogleMock: built from Debian's sources with the cross compiler. Our
# warning flags stay out of it, and its headers count as system headers for our tests.
set(QUORVEL_GOOGLETEST_SRC /usr/src/googletest)
if(NOT EXISTS ${QUORVEL_GOOGLETEST_SRC}/CMakeLists.txt)
  message(FATAL_ERROR "${QUORVEL_GOOGLETEST_SRC} is missing; run scripts/setup")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
get_directory_property(quorvel_saved_options COMPILE_OPTIONS)
set_directory_properties(PROPERTIES COMPILE_OPTIONS "")
add_subdirectory(${QUORVEL_GOOGLETEST_SRC} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
set_directory_properties(PROPERTIES COMPILE_OPTIONS "${quorvel_saved_options}")
add_library(quorvel::gtest_main INTERFACE IMPORTED)
target_link_libraries(quorvel::gtest_main INTERFACE gtest gmock gtest_main)

# libusb 1.0.27 as libusb-1.0.dll (+ import library), from the sources that
# scripts/fetch-libusb-src unpacks.
set(QUORVEL_LIBUSB_SRC ${CMAKE_SOURCE_DIR}/third_party/libusb-src/libusb)
if(NOT EXISTS ${QUORVEL_LIBUSB_SRC}/core.c)
  message(FATAL_ERROR "${QUORVEL_LIBUSB_SRC} is missing; run scripts/fetch-libusb-src")
endif()
add_library(quorvel_libusb SHARED
  ${QUORVEL_LIBUSB_SRC}/core.c ${QUORVEL_LIBUSB_SRC}/descriptor.c ${QUORVEL_LIBUSB_SRC}/hotplug.c
  ${QUORVEL_LIBUSB_SRC}/io.c ${QUORVEL_LIBUSB_SRC}/strerror.c ${QUORVEL_LIBUSB_SRC}/sync.c
  ${QUORVEL_LIBUSB_SRC}/os/events_windows.c ${QUORVEL_LIBUSB_SRC}/os/threads_windows.c
  ${QUORVEL_LIBUSB_SRC}/os/windows_common.c ${QUORVEL_LIBUSB_SRC}/os/windows_usbdk.c
  ${QUORVEL_LIBUSB_SRC}/os/windows_winusb.c
  ${QUORVEL_LIBUSB_SRC}/libusb-1.0.def ${QUORVEL_LIBUSB_SRC}/libusb-1.0.rc)
set_target_properties(quorvel_libusb PROPERTIES OUTPUT_NAME usb-1.0 PREFIX lib IMPORT_PREFIX lib
                      C_STANDARD 11 C_EXTENSIONS ON)
target_include_directories(quorvel_libusb PRIVATE ${CMAKE_SOURCE_DIR}/cmake/libusb
                           ${QUORVEL_LIBUSB_SRC} ${QUORVEL_LIBUSB_SRC}/os)
target_compile_options(quorvel_libusb PRIVATE -fno-omit-frame-pointer -Wno-cast-function-type)
# Consumers see libusb.h alone, as <libusb.h> and <libusb-1.0/libusb.h> like on Linux.
set(QUORVEL_LIBUSB_INCLUDE ${CMAKE_BINARY_DIR}/staging/libusb)
file(COPY ${QUORVEL_LIBUSB_SRC}/libusb.h DESTINATION ${QUORVEL_LIBUSB_INCLUDE})
file(COPY ${QUORVEL_LIBUSB_SRC}/libusb.h DESTINATION ${QUORVEL_LIBUSB_INCLUDE}/libusb-1.0)
# Consumers import it delay-loaded: a static import is resolved before main runs, along PATH
# when the DLL is not beside the program, whereas a delay-loaded one is looked for at the first
# call, after main has limited the search to the program's folder and System32.
find_program(QUORVEL_DLLTOOL ${QUORVEL_MINGW_TRIPLE}-dlltool REQUIRED)
set(QUORVEL_LIBUSB_DELAYLIB ${CMAKE_BINARY_DIR}/staging/libusb-1.0.delay.a)
add_custom_command(OUTPUT ${QUORVEL_LIBUSB_DELAYLIB}
                   COMMAND ${QUORVEL_DLLTOOL} --input-def ${QUORVEL_LIBUSB_SRC}/libusb-1.0.def
                           --dllname libusb-1.0.dll --output-delaylib ${QUORVEL_LIBUSB_DELAYLIB}
                   DEPENDS ${QUORVEL_LIBUSB_SRC}/libusb-1.0.def VERBATIM)
add_custom_target(quorvel_libusb_delaylib DEPENDS ${QUORVEL_LIBUSB_DELAYLIB})
add_library(quorvel_libusb_delayed INTERFACE)
add_dependencies(quorvel_libusb_delayed quorvel_libusb quorvel_libusb_delaylib)
target_link_libraries(quorvel_libusb_delayed INTERFACE ${QUORVEL_LIBUSB_DELAYLIB})
target_include_directories(quorvel_libusb_delayed SYSTEM INTERFACE ${QUORVEL_LIBUSB_INCLUDE})
add_library(quorvel::libusb ALIAS quorvel_libusb_delayed)

# Tests run under Wine in a prefix of this build tree. One wineserver serves the whole
# ctest run: the wine_start fixture makes a fresh prefix and keeps its server alive
# (every new server would boot the service manager again), wine_stop ends it.
if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(QUORVEL_WINE64 wine64 HINTS /usr/lib/wine REQUIRED NO_CMAKE_FIND_ROOT_PATH)
  find_program(QUORVEL_WINESERVER wineserver HINTS /usr/lib/wine REQUIRED NO_CMAKE_FIND_ROOT_PATH)
  set(QUORVEL_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
  foreach(script wine-run wine-session)
    configure_file(${CMAKE_SOURCE_DIR}/cmake/wine/${script}.in ${CMAKE_BINARY_DIR}/wine/${script}
                   @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                   GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endforeach()
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine/wine-run)
  set(QUORVEL_TEST_FIXTURE wine)
  enable_testing()
  add_test(NAME wine_start COMMAND ${CMAKE_BINARY_DIR}/wine/wine-session start)
  add_test(NAME wine_stop COMMAND ${CMAKE_BINARY_DIR}/wine/wine-session stop)
  set_tests_properties(wine_start PROPERTIES FIXTURES_SETUP wine TIMEOUT 300)
  set_tests_properties(wine_stop PROPERTIES FIXTURES_CLEANUP wine TIMEOUT 60)
endif()
