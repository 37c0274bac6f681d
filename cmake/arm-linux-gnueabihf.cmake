# Cross-building for 32-bit ARM (Raspberry Pi OS 32-bit, Debian armhf: ARMv7, hard
# float) on a Debian amd64 machine with Debian's arm-linux-gnueabihf cross compiler and
# the armhf development packages installed through multiarch. Code generators (protoc,
# grpc_cpp_plugin) are the build machine's own; the armhf test programs run under
# qemu-user-static. The executable reports the build architecture "arm".
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(KELPO_TRIPLET arm-linux-gnueabihf)

set(CMAKE_C_COMPILER ${KELPO_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${KELPO_TRIPLET}-g++)
set(CMAKE_STRIP ${KELPO_TRIPLET}-strip)
set(CMAKE_OBJCOPY ${KELPO_TRIPLET}-objcopy)
set(CMAKE_READELF ${KELPO_TRIPLET}-readelf)
set(CMAKE_LIBRARY_ARCHITECTURE ${KELPO_TRIPLET})
# The armhf C library and the other shared libraries are the multiarch packages' own,
# in /lib and /usr/lib/arm-linux-gnueabihf, where the dynamic loader of libc6:armhf looks.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static)
# GCC notes every argument whose passing changed in GCC 7.1; everything here, the
# libraries included, is built by one GCC 12, so the notes only bury real warnings.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")

# pkg-config reads the armhf .pc files only.
set(ENV{PKG_CONFIG_LIBDIR}
    "/usr/lib/${KELPO_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
