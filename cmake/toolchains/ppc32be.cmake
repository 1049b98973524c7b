# 32-bit big-endian PowerPC, with Debian's cross compiler; programs run under
# qemu-user user-mode emulation against the cross C library.
set(CMAKE_SYSTEM_PROCESSOR powerpc)
set(SPOT_CROSS_TRIPLE powerpc-linux-gnu)
set(SPOT_CROSS_QEMU qemu-ppc)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
