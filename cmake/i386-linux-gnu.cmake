# SPDX-License-Identifier: MIT
# The i386 build (preset i386): Debian's cross toolchain for i686 and the
# i386 multiarch packages.
set(VELMARITH_CROSS_TRIPLET i686-linux-gnu CACHE STRING "The cross toolchain's GNU triplet")
set(VELMARITH_CROSS_MULTIARCH i386-linux-gnu CACHE STRING
  "The architecture's multiarch folder name")
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
