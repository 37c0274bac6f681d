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
# Options, not flags: a -DCMAKE_CXX_FLAGS given to cmake must not drop them.
# GCC notes every argument whose passing changed in GCC 7.1; everything here, the
# libraries included, is built by one GCC 12, so the notes only bury real warnings.
add_compile_options(-Wno-psabi)
# Large files: off_t is 32 bits here unless asked for 64, and with 32 bits a file past
# 2 GiB cannot even be stat'ed, nor a directory read whose entries have 64-bit offsets.
# No library the agent uses has off_t in its interface. time_t stays 32 bits: it is in
# the interfaces of Debian 12's armhf libraries.
add_compile_definitions(_FILE_OFFSET_BITS=64)

# pkg-config reads the armhf .pc files only.
set(ENV{PKG_CONFIG_LIBDIR}
    "/usr/lib/${KELPO_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
