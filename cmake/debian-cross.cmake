# SPDX-License-Identifier: MIT
# A build for another Debian architecture: the compilers of Debian's cross
# toolchain for VELMARITH_CROSS_TRIPLET (g++-aarch64-linux-gnu, ...), which
# find the architecture's headers and libraries where its multiarch -dev
# packages put them, and pkg-config reading that architecture's files alone.
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/debian-cross.cmake \
#     -DVELMARITH_CROSS_TRIPLET=aarch64-linux-gnu -DVELMARITH_CROSS_MULTIARCH=aarch64-linux-gnu
set(CMAKE_SYSTEM_NAME Linux)
set(VELMARITH_CROSS_TRIPLET "" CACHE STRING "The cross toolchain's GNU triplet (i686-linux-gnu)")
set(VELMARITH_CROSS_MULTIARCH "${VELMARITH_CROSS_TRIPLET}" CACHE STRING
  "The architecture's multiarch folder name (i386-linux-gnu)")
set(VELMARITH_CROSS_UNPACKED "" CACHE PATH
  "A folder holding the architecture's packages unpacked, where they are not installed")
# try_compile's projects read this file again, with these.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VELMARITH_CROSS_TRIPLET VELMARITH_CROSS_MULTIARCH
  VELMARITH_CROSS_UNPACKED)
string(REGEX MATCH "^[^-]+" CMAKE_SYSTEM_PROCESSOR "${VELMARITH_CROSS_TRIPLET}")
set(CMAKE_C_COMPILER ${VELMARITH_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${VELMARITH_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${VELMARITH_CROSS_MULTIARCH})
set(ENV{PKG_CONFIG_PATH} "")
if(VELMARITH_CROSS_UNPACKED)
  # Their headers first, their .pc files' paths taken as inside the folder,
  # and the libraries theirs link found there.
  set(unpacked_libraries ${VELMARITH_CROSS_UNPACKED}/usr/lib/${VELMARITH_CROSS_MULTIARCH})
  set(ENV{PKG_CONFIG_LIBDIR} ${unpacked_libraries}/pkgconfig)
  set(ENV{PKG_CONFIG_SYSROOT_DIR} ${VELMARITH_CROSS_UNPACKED})
  set(CMAKE_C_FLAGS_INIT "-isystem ${VELMARITH_CROSS_UNPACKED}/usr/include")
  set(CMAKE_CXX_FLAGS_INIT "-isystem ${VELMARITH_CROSS_UNPACKED}/usr/include")
  foreach(kind EXE SHARED MODULE)
    set(CMAKE_${kind}_LINKER_FLAGS_INIT
      "-L${unpacked_libraries} -Wl,-rpath-link=${unpacked_libraries}")
  endforeach()
else()
  set(ENV{PKG_CONFIG_LIBDIR}
    "/usr/lib/${VELMARITH_CROSS_MULTIARCH}/pkgconfig:/usr/share/pkgconfig")
endif()
