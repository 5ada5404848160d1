# Cross-compiling the Linux programs for 32-bit ARM with hardware floating
# point (armhf: ARMv7, Thumb-2, VFPv3-D16) with Debian's cross compiler
# (package crossbuild-essential-armhf). The build step that needs a program
# on the build machine (the image catalogue) builds one for it with the
# build machine's own compiler.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(TLX_CROSS_TRIPLET arm-linux-gnueabihf)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
