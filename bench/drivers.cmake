# Frames per second through two simulated adapters over an uncapped cable: send_batch -> recv
# in one process, and from one process to another across the socket cable (the simulator's own
# ceiling, BM_SocketCableCeiling). Linked against the simulator ahead of libusb, so it runs on
# it without LD_PRELOAD:
#   build/bench/drivers_bench
if(TARGET usbsim AND TARGET rtl8152b AND TARGET ax88772c)
  add_executable(drivers_bench ${CMAKE_CURRENT_LIST_DIR}/drivers_bench.cpp)
  target_link_libraries(drivers_bench PRIVATE usbsim rtl8152b ax88772c benchmark::benchmark)
endif()
