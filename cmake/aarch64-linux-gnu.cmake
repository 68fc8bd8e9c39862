# Cross build for the board (arm64), inside the cross-building root that
# scripts/package makes: the compilers and pkg-config of the
# aarch64-linux-gnu triplet, the arm64 libraries, the host's moc.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(PKG_CONFIG_EXECUTABLE aarch64-linux-gnu-pkg-config CACHE FILEPATH "")
set(Z540_DEB_ARCH arm64 CACHE STRING "")
