# The board's processor and C library: MIPS32r2, little endian, glibc, with Debian's cross
# compiler. glibc and libstdc++ come with the compiler (/usr/mipsel-linux-gnu); the other
# libraries are Debian's mipsel packages, which the top CMakeLists.txt has scripts/deps.sh unpack
# into LCD_TARGET_SYSROOT. Programs built here run on this machine under qemu-mipsel.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)
set(CMAKE_LIBRARY_ARCHITECTURE mipsel-linux-gnu)

set(CMAKE_C_COMPILER mipsel-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mipsel-linux-gnu-g++)
set(CMAKE_C_FLAGS_INIT "-march=mips32r2")
set(CMAKE_CXX_FLAGS_INIT "-march=mips32r2")

if(NOT LCD_TARGET_SYSROOT)
  get_filename_component(LCD_TARGET_SYSROOT "${CMAKE_CURRENT_LIST_DIR}/../build/mips-sysroot" ABSOLUTE)
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES LCD_TARGET_SYSROOT)
set(LCD_CROSS_LIBC_DIR /usr/mipsel-linux-gnu)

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
