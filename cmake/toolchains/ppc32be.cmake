# 32-bit big-endian PowerPC, with Debian's cross compiler; programs run under
# qemu-user user-mode emulation against the cross C library.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR powerpc)

set(SPOT_CROSS_TRIPLE powerpc-linux-gnu)
set(CMAKE_C_COMPILER ${SPOT_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${SPOT_CROSS_TRIPLE}-g++)

# Debian installs the target's libraries under /usr/<triple>.
set(SPOT_CROSS_ROOT /usr/${SPOT_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH ${SPOT_CROSS_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-ppc -L ${SPOT_CROSS_ROOT})
