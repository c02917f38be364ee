# SPDX-License-Identifier: GPL-2.0-or-later
# Cross-build for 64-bit ARM Linux with Debian's cross compiler and the arm64
# libraries of Debian multiarch (nettle-dev:arm64, libgtest-dev:arm64).
# scripts/install-deps --arm64 installs them.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Multiarch keeps arm64 libraries beside the host's in /usr; the library
# architecture makes every search look in /usr/lib/aarch64-linux-gnu.

# pkg-config must see the arm64 .pc files only.
set(ENV{PKG_CONFIG_LIBDIR}
    "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Test programs run under qemu-user; binfmt_misc need not be set up.
find_program(SLOTFLIP_QEMU_AARCH64 qemu-aarch64)
if(SLOTFLIP_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${SLOTFLIP_QEMU_AARCH64}")
endif()

# The shipped arm64 binary runs from a minimal or damaged root file system,
# so it carries everything it needs. The test programs are static too, so
# qemu runs them without an arm64 loader or libraries on this machine.
set(SLOTFLIP_STATIC ON CACHE BOOL "Link slotflip statically")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
