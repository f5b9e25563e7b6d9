# The board's processor and C library: MIPS32r2, little endian, glibc. Any mipsel glibc cross
# toolchain will do; Debian's cross compiler is the default. Settings (cache variables):
#
#   LCD_CROSS_PREFIX   prefix of the toolchain's programs, path included when they are not on
#                      PATH: ${LCD_CROSS_PREFIX}gcc, g++, ar, nm, readelf, ... (mipsel-linux-gnu-)
#   CMAKE_C_COMPILER, CMAKE_CXX_COMPILER
#                      other compilers than ${LCD_CROSS_PREFIX}gcc and g++: a versioned GCC
#                      (mipsel-linux-gnu-g++-11) or clang, which is then told --target
#   LCD_CROSS_TARGET   clang's target triple (mipsel-linux-gnu)
#   LCD_CROSS_SYSROOT  the toolchain's sysroot, the board's C library and the vendor's libraries
#                      in it (or CMAKE_SYSROOT); empty for Debian's cross compiler, which knows
#                      /usr/mipsel-linux-gnu
#   LCD_CROSS_GCC_TOOLCHAIN
#                      for clang: the GCC installation whose start-up files, libstdc++ and
#                      libgcc it links (--gcc-toolchain); empty lets clang find Debian's
#   LCD_CROSS_FLAGS    flags the toolchain needs to make the board's code, added to
#                      -march=mips32r2 when compiling and linking (-EL, -msoft-float, ...)
#
# The other libraries (mbed TLS, and for the mips tests libjpeg-turbo, libpng, zlib,
# GoogleTest) are Debian's mipsel packages, which the top CMakeLists.txt has scripts/deps.sh
# unpack into LCD_TARGET_SYSROOT. Programs built here run on this machine under qemu-mipsel.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)
set(CMAKE_LIBRARY_ARCHITECTURE mipsel-linux-gnu)

set(LCD_CROSS_PREFIX "mipsel-linux-gnu-" CACHE STRING
  "Prefix of the cross toolchain's programs (gcc, g++, ar, nm, readelf, ...), path included if not on PATH")
set(LCD_CROSS_TARGET "mipsel-linux-gnu" CACHE STRING "Target triple given to clang")
set(LCD_CROSS_SYSROOT "" CACHE PATH "Sysroot of the cross toolchain (empty: the compiler's own)")
set(LCD_CROSS_GCC_TOOLCHAIN "" CACHE PATH "For clang: the GCC installation to use (--gcc-toolchain)")
set(LCD_CROSS_FLAGS "" CACHE STRING "Flags added to -march=mips32r2 for every compile and link (e.g. -EL)")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES LCD_CROSS_PREFIX LCD_CROSS_TARGET
  LCD_CROSS_SYSROOT LCD_CROSS_GCC_TOOLCHAIN LCD_CROSS_FLAGS LCD_TARGET_SYSROOT)

if(NOT CMAKE_C_COMPILER)
  set(CMAKE_C_COMPILER ${LCD_CROSS_PREFIX}gcc)
endif()
if(NOT CMAKE_CXX_COMPILER)
  set(CMAKE_CXX_COMPILER ${LCD_CROSS_PREFIX}g++)
endif()
# Used by clang only; GCC is built for one target.
set(CMAKE_C_COMPILER_TARGET ${LCD_CROSS_TARGET})
set(CMAKE_CXX_COMPILER_TARGET ${LCD_CROSS_TARGET})
if(LCD_CROSS_GCC_TOOLCHAIN)
  set(CMAKE_C_COMPILER_EXTERNAL_TOOLCHAIN ${LCD_CROSS_GCC_TOOLCHAIN})
  set(CMAKE_CXX_COMPILER_EXTERNAL_TOOLCHAIN ${LCD_CROSS_GCC_TOOLCHAIN})
endif()
if(LCD_CROSS_SYSROOT)
  set(CMAKE_SYSROOT ${LCD_CROSS_SYSROOT})
endif()
# Flags of the target, not of the build: a CMAKE_CXX_FLAGS given on the command line would
# replace them.
# The large-file interfaces on the 32-bit target: on a file system with 64-bit inode numbers
# the old stat and readdir fail with EOVERFLOW.
set(CMAKE_C_FLAGS_INIT "-march=mips32r2 -D_FILE_OFFSET_BITS=64 ${LCD_CROSS_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "-march=mips32r2 -D_FILE_OFFSET_BITS=64 ${LCD_CROSS_FLAGS}")

# The toolchain's own binutils: the host's may not read MIPS objects, and clang's compiler name
# says nothing about them.
foreach(_tool AR RANLIB NM OBJDUMP OBJCOPY READELF STRIP)
  string(TOLOWER ${_tool} _name)
  find_program(CMAKE_${_tool} NAMES ${LCD_CROSS_PREFIX}${_name} NO_CMAKE_FIND_ROOT_PATH)
endforeach()

if(NOT LCD_TARGET_SYSROOT)
  get_filename_component(LCD_TARGET_SYSROOT "${CMAKE_CURRENT_LIST_DIR}/../build/mips-sysroot" ABSOLUTE)
endif()
# Where the C library and libstdc++ of the programs built here are: the sysroot, or Debian's.
if(CMAKE_SYSROOT)
  set(LCD_CROSS_LIBC_DIR ${CMAKE_SYSROOT})
else()
  set(LCD_CROSS_LIBC_DIR /usr/mipsel-linux-gnu)
endif()

set(CMAKE_FIND_ROOT_PATH "${LCD_TARGET_SYSROOT}" "${LCD_CROSS_LIBC_DIR}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# qemu finds the loader, glibc and libstdc++ under -L; the unpacked libraries (libpng's zlib
# among them, which no RPATH of ours names) through the guest's LD_LIBRARY_PATH.
find_program(LCD_QEMU_MIPSEL qemu-mipsel REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR
  "${LCD_QEMU_MIPSEL}" -L "${LCD_CROSS_LIBC_DIR}"
  -E "LD_LIBRARY_PATH=${LCD_TARGET_SYSROOT}/lib/${CMAKE_LIBRARY_ARCHITECTURE}:${LCD_TARGET_SYSROOT}/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}")
