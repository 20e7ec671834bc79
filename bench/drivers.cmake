# Frames per second through two simulated adapters: send_batch -> uncapped cable -> recv.
# Linked against the simulator ahead of libusb, so it runs on it without LD_PRELOAD:
#   build/bench/drivers_bench
if(TARGET usbsim AND TARGET rtl8152b)
  add_executable(drivers_bench ${CMAKE_CURRENT_LIST_DIR}/drivers_bench.cpp)
  target_link_libraries(drivers_bench PRIVATE usbsim rtl8152b benchmark::benchmark)
endif()
