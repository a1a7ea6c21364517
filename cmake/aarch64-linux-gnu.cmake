# SPDX-License-Identifier: MIT
# The arm64 build that the arm64.* tests boot in an emulated machine: Debian's
# cross toolchain for aarch64 and the arm64 multiarch packages.
set(VELMARITH_CROSS_TRIPLET aarch64-linux-gnu CACHE STRING "The cross toolchain's GNU triplet")
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
