# The common part of the Linux cross-compiling toolchain files: Debian's
# cross compilers and binary tools named by their triplet
# (TLX_CROSS_TRIPLET), the target's libraries and headers under /usr/<triplet>.
find_program(TLX_CROSS_CXX NAMES ${TLX_CROSS_TRIPLET}-g++ REQUIRED)
find_program(TLX_CROSS_CC NAMES ${TLX_CROSS_TRIPLET}-gcc REQUIRED)
set(CMAKE_C_COMPILER ${TLX_CROSS_CC})
set(CMAKE_CXX_COMPILER ${TLX_CROSS_CXX})
set(CMAKE_FIND_ROOT_PATH /usr/${TLX_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
