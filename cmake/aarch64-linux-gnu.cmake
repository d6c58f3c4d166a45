# Cross build for arm64 Linux with Debian's cross compiler (the static-arm64
# preset, make static-arm64): g++-aarch64-linux-gnu, with its C and C++
# runtime libraries under /usr/aarch64-linux-gnu.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

find_program(HELLO_AARCH64_CXX aarch64-linux-gnu-g++)
if(NOT HELLO_AARCH64_CXX)
  message(FATAL_ERROR "aarch64-linux-gnu-g++ not found: install the Debian package g++-aarch64-linux-gnu")
endif()
set(CMAKE_CXX_COMPILER ${HELLO_AARCH64_CXX})

# Libraries and headers from the target's tree only; programs from the host.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
