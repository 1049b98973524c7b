# 64-bit ARM (little-endian, NEON always present), with Debian's cross
# compiler; programs run under qemu-user user-mode emulation against the
# cross C library.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(SPOT_CROSS_TRIPLE aarch64-linux-gnu)
set(SPOT_CROSS_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
