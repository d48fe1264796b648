# Cross build for 64-bit ARM Linux with Debian's cross compiler; the arm64
# libraries are installed beside the host's (multiarch). Test programs built
# here run under qemu's user-mode emulation, which looks for files in
# VANTREL_AARCH64_SYSROOT first (the arm64 Ruby and JRE that
# scripts/arm64-sysroot.sh unpacked), then in /.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CROSS_TRIPLET aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${CROSS_TRIPLET})
set(CMAKE_NM ${CROSS_TRIPLET}-nm CACHE FILEPATH "nm for the target")
set(CMAKE_READELF ${CROSS_TRIPLET}-readelf CACHE FILEPATH "readelf for the target")

# The target's libraries and headers live in the host's multiarch folders.
set(CMAKE_FIND_ROOT_PATH /usr/${CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
# -DVANTREL_AARCH64_SYSROOT=<folder>, where scripts/arm64-sysroot.sh unpacked.
if(NOT VANTREL_AARCH64_SYSROOT)
  set(VANTREL_AARCH64_SYSROOT /)
endif()

find_program(QEMU_AARCH64 NAMES qemu-aarch64)
if(QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QEMU_AARCH64} -L ${VANTREL_AARCH64_SYSROOT})
endif()
