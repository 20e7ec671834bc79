# Cross build for Windows: see cmake/mingw-w64.cmake. Filled in by the Windows build.
message(FATAL_ERROR "Windows dependencies are not set up yet")
