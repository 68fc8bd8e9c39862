# The FPGA: GPIO sysfs that answers like the kernel's and a simulated FPGA
# behind the SPI seam (shared with the virtual board), and their tests.

add_library(z540_fpga_sim STATIC fpga/gpiosysfs.cpp fpga/gpiosysfs.h fpga/simulatedfpga.cpp fpga/simulatedfpga.h)
target_include_directories(z540_fpga_sim PUBLIC fpga)
find_package(Threads REQUIRED)
target_link_libraries(z540_fpga_sim PUBLIC Threads::Threads)

add_executable(z540_fpga_tests fpga/test_fpga.cpp)
target_link_libraries(z540_fpga_tests PRIVATE z540_app z540_fpga_sim GTest::gtest_main)
z540_add_gtests(z540_fpga_tests)
