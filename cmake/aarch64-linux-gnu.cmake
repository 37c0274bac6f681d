# Cross-building for 64-bit ARM (Raspberry Pi boards) on a Debian amd64 machine with
# Debian's aarch64 cross compiler and the arm64 development packages installed through
# multiarch. Code generators (protoc, grpc_cpp_plugin) are the build machine's own; the
# arm64 test programs run under qemu-user-static.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(KELPO_TRIPLET aarch64-linux-gnu)

set(CMAKE_C_COMPILER ${KELPO_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${KELPO_TRIPLET}-g++)
set(CMAKE_STRIP ${KELPO_TRIPLET}-strip)
set(CMAKE_OBJCOPY ${KELPO_TRIPLET}-objcopy)
set(CMAKE_READELF ${KELPO_TRIPLET}-readelf)
set(CMAKE_LIBRARY_ARCHITECTURE ${KELPO_TRIPLET})
# The arm64 C library and the other shared libraries are the multiarch packages' own,
# in /lib and /usr/lib/aarch64-linux-gnu, where the dynamic loader of libc6:arm64 looks.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static)

# pkg-config reads the arm64 .pc files only.
set(ENV{PKG_CONFIG_LIBDIR}
    "/usr/lib/${KELPO_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
