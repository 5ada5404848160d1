# Cross-compiling the Linux programs for 64-bit ARM (arm64, aarch64) with
# Debian's cross compiler (package crossbuild-essential-arm64). The build
# step that needs a program on the build machine (the image catalogue)
# builds one for it with the build machine's own compiler.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(TLX_CROSS_TRIPLET aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
