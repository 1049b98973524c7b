# What every cross build here shares: Debian's cross compiler for
# SPOT_CROSS_TRIPLE, the target's libraries under /usr/<triple>, and programs
# run under qemu-user (SPOT_CROSS_QEMU) against that cross C library.  The
# toolchain files set those two names and CMAKE_SYSTEM_PROCESSOR, then
# include this one.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${SPOT_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${SPOT_CROSS_TRIPLE}-g++)

set(SPOT_CROSS_ROOT /usr/${SPOT_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH ${SPOT_CROSS_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR ${SPOT_CROSS_QEMU} -L ${SPOT_CROSS_ROOT})
