# Installation and packaging: the Veldrun and veldrun-soak binaries, their
# man pages and the Slurm recipe, installed with `cmake --install` or
# packaged as a .deb with `cpack -G DEB`.
#
# The installed binaries find the CUDA runtime and cuBLAS through their run
# path, which points at the CUDA library directory they were built against and
# at NVIDIA's standard folders, so they run on a node without any library path
# set. No Debian package provides those
# libraries (they come with the CUDA toolkit from NVIDIA), so the package does
# not depend on them; its description and the man page say what it needs.
#
# The build-tree binary carries the same run path from the link on: left to
# itself, CMake would link it with a trailing ':' to make room for the
# install-time rewrite, and that empty entry makes the loader search the
# current directory for libc and the rest.

include(GNUInstallDirs)

# The folder the build found first, then NVIDIA's standard layout: its
# packages put the libraries in /usr/local/cuda-X.Y/targets/<arch>/lib, which
# /usr/local/cuda-X.Y/lib64 reaches, as do /usr/local/cuda-X/lib64 (this
# CUDA major's chosen toolkit) and /usr/local/cuda/lib64 (the default
# toolkit). The loader takes the first folder that holds each library, so a
# node whose default toolkit is of another major still finds this one's.
set(veldrun_standard_rpath
  /usr/local/cuda-${CUDAToolkit_VERSION_MAJOR}.${CUDAToolkit_VERSION_MINOR}/lib64
  /usr/local/cuda-${CUDAToolkit_VERSION_MAJOR}/lib64
  /usr/local/cuda/lib64)
set(veldrun_default_rpath ${CUDAToolkit_LIBRARY_DIR} ${veldrun_standard_rpath})
list(REMOVE_DUPLICATES veldrun_default_rpath)
string(JOIN ":" veldrun_default_rpath ${veldrun_default_rpath})
set(VELDRUN_INSTALL_RPATH "${veldrun_default_rpath}"
    CACHE STRING "Run path of the installed Veldrun: the folders, ':'-separated, where it finds the CUDA runtime and cuBLAS")
# An empty or relative entry would have the loader search the directory the
# binary is started from (often as root) for its libraries.
if(VELDRUN_INSTALL_RPATH MATCHES "(^|[:;])([:;]|$)" AND NOT VELDRUN_INSTALL_RPATH STREQUAL "")
  message(FATAL_ERROR "VELDRUN_INSTALL_RPATH='${VELDRUN_INSTALL_RPATH}' has an empty entry, which the loader takes "
                      "for the current directory")
endif()
string(REPLACE ":" ";" veldrun_rpath_entries "${VELDRUN_INSTALL_RPATH}")
foreach(entry IN LISTS veldrun_rpath_entries)
  if(NOT entry MATCHES "^(/|\\$ORIGIN)")
    message(FATAL_ERROR "VELDRUN_INSTALL_RPATH='${VELDRUN_INSTALL_RPATH}' has the entry '${entry}': every entry "
                        "must be an absolute directory, since a relative one is searched from the current directory")
  endif()
endforeach()
set_target_properties(Veldrun veldrun-soak PROPERTIES INSTALL_RPATH "${VELDRUN_INSTALL_RPATH}"
                                                     BUILD_WITH_INSTALL_RPATH ON)
install(TARGETS Veldrun veldrun-soak RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The fleet view, a Python program of the standard library alone.
install(PROGRAMS src/fleet/veldrun_fleet.py DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME veldrun-fleet)

# Man pages are installed compressed, as Debian's policy asks and as man reads
# them; -n keeps the name and time stamp out, so the file is reproducible.
find_program(VELDRUN_GZIP gzip REQUIRED)
set(VELDRUN_MAN_PAGES "")
foreach(page Veldrun veldrun-soak veldrun-fleet)
  set(compressed ${CMAKE_CURRENT_BINARY_DIR}/${page}.1.gz)
  add_custom_command(OUTPUT ${compressed}
    COMMAND ${VELDRUN_GZIP} -9 -n -c ${CMAKE_CURRENT_SOURCE_DIR}/docs/man/${page}.1 > ${compressed}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/docs/man/${page}.1
    VERBATIM)
  list(APPEND VELDRUN_MAN_PAGES ${compressed})
endforeach()
add_custom_target(veldrun_man_page ALL DEPENDS ${VELDRUN_MAN_PAGES})
install(FILES ${VELDRUN_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The Slurm recipe: the full check and the health check where slurmd can run
# them on every node, beside the file of shell functions both source; the
# batch script as a template to copy.
# veldrun-common.sh and the batch script are installed knowing where the
# binary and the full check went: the prefix is only known when installing
# (cmake --install --prefix, or /usr for the .deb), so cmake/install_slurm.cmake
# fills it in then. The example settings file goes beside the batch script;
# the scripts read /etc/veldrun.conf, which is the operator's to write.
install(PROGRAMS contrib/slurm/veldrun-drain.sh contrib/slurm/veldrun-health.sh contrib/slurm/veldrun-record.py
                 contrib/slurm/veldrun-fleet-drain.sh
        DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/veldrun)
install(CODE "set(VELDRUN_SOURCE_DIR \"${PROJECT_SOURCE_DIR}\")
set(VELDRUN_STAGING_DIR \"${CMAKE_CURRENT_BINARY_DIR}/slurm-installed\")
set(VELDRUN_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
set(VELDRUN_LIBEXECDIR \"${CMAKE_INSTALL_LIBEXECDIR}/veldrun\")
set(VELDRUN_SLURMDIR \"${CMAKE_INSTALL_DATADIR}/veldrun/slurm\")")
install(SCRIPT cmake/install_slurm.cmake)
install(FILES contrib/slurm/veldrun.conf.example DESTINATION ${CMAKE_INSTALL_DATADIR}/veldrun)

# The container image's entry point and the Kubernetes runner that marks the
# node (docs/operators.md), beside the scripts they run.
install(PROGRAMS contrib/container/veldrun-node-check contrib/kubernetes/veldrun-kube.py
        DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/veldrun)

# One package per CUDA major, since each needs its own driver: veldrun-cuda12
# and veldrun-cuda13 both provide veldrun, and only one can be installed.
include(cmake/device_coverage.cmake)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME veldrun-cuda${CUDAToolkit_VERSION_MAJOR})
set(CPACK_PACKAGE_VERSION ${VELDRUN_VERSION})
set(CPACK_DEBIAN_PACKAGE_PROVIDES veldrun)
set(CPACK_DEBIAN_PACKAGE_CONFLICTS veldrun)
set(CPACK_DEBIAN_PACKAGE_REPLACES veldrun)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "exact check of the double-precision matrix products of NVIDIA GPUs (CUDA ${CUDAToolkit_VERSION_MAJOR})")
if(VELDRUN_PTX)
  set(veldrun_ptx_note ", and PTX of ${VELDRUN_PTX} that the driver compiles for newer GPUs")
else()
  set(veldrun_ptx_note ", and no PTX: it runs on those GPUs only")
endif()
# Debian wants the long description in lines of at most 80 columns; cpack
# passes it on as it stands, so the part that carries the build's facts is
# wrapped here.
string(REPLACE ":" ", " veldrun_rpath_folders "${VELDRUN_INSTALL_RPATH}")
set(veldrun_needs
  "Built with CUDA ${CUDAToolkit_VERSION}, it needs an NVIDIA driver of branch ${VELDRUN_MINIMUM_DRIVER} or newer, and the CUDA ${CUDAToolkit_VERSION_MAJOR} runtime and cuBLAS library files libcudart.so.${CUDAToolkit_VERSION_MAJOR}, libcublas.so.${CUDAToolkit_VERSION_MAJOR} and libcublasLt.so.${CUDAToolkit_VERSION_MAJOR}, which it looks for in these folders, in turn: ${veldrun_rpath_folders}. NVIDIA's own packages of a CUDA ${CUDAToolkit_VERSION_MAJOR} toolkit put them where the /usr/local/cuda*/lib64 folders reach them. They come with NVIDIA's CUDA toolkit, not from a Debian package, so this package does not depend on them. Its device code holds machine code for compute capability ${VELDRUN_MACHINE_CODE} (${VELDRUN_GPU_GENERATIONS})${veldrun_ptx_note}.")
veldrun_wrap("${veldrun_needs}" veldrun_needs)
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "Veldrun tests every NVIDIA GPU of a machine at once: on each it multiplies\n"
  "matrices of growing order with cuBLAS DGEMM and checks every element of\n"
  "every product exactly. It exits with status 0 when every GPU came through\n"
  "and with status 1 otherwise, so that a batch scheduler can drain a node\n"
  "whose check fails.\n"
  "\n"
  "veldrun-soak is the deep check: for a set time it fills nearly all of each\n"
  "GPU's memory, checks products of varied data exactly, compares products of\n"
  "random data bitwise across GPUs of the same kind, times every DGEMM, and\n"
  "fails a GPU that computes wrong, disagrees with its peers or is slow.\n"
  "\n"
  "${veldrun_needs}")
set(VELDRUN_PACKAGE_MAINTAINER "Veldrun developers <veldrun@veldrun.dev>"
    CACHE STRING "Maintainer of the Veldrun package, as 'name <address>'")
set(CPACK_PACKAGE_CONTACT "${VELDRUN_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

# Depends is worked out when the package is made, from the built binaries, by
# cmake/package_depends.cmake.
set(VELDRUN_PACKAGED_BINARY "$<TARGET_FILE:Veldrun>;$<TARGET_FILE:veldrun-soak>")
set(VELDRUN_CUDA_LIBRARY_DIR ${CUDAToolkit_LIBRARY_DIR})
file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/CPackProjectConfig.cmake CONTENT
"set(VELDRUN_PACKAGED_BINARY \"${VELDRUN_PACKAGED_BINARY}\")
set(VELDRUN_CUDA_LIBRARY_DIR \"${VELDRUN_CUDA_LIBRARY_DIR}\")
include(\"${CMAKE_CURRENT_LIST_DIR}/package_depends.cmake\")
")
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_BINARY_DIR}/CPackProjectConfig.cmake)

# The licence, as the copyright file Debian's policy asks for in
# /usr/share/doc/<package>/ and in its machine-readable format, made from
# LICENSE so that the two cannot drift apart. cmake --install puts it in the
# same place under its prefix, so the notice travels with every binary.
if(DEFINED CPACK_DEBIAN_PACKAGE_NAME)
  set(VELDRUN_PACKAGE_NAME ${CPACK_DEBIAN_PACKAGE_NAME})
else()
  string(TOLOWER "${CPACK_PACKAGE_NAME}" VELDRUN_PACKAGE_NAME)
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
file(READ ${PROJECT_SOURCE_DIR}/LICENSE VELDRUN_LICENSE)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" VELDRUN_COPYRIGHT_LINE "${VELDRUN_LICENSE}")
string(FIND "${VELDRUN_LICENSE}" "Redistribution and use" VELDRUN_TERMS_START)
if(NOT VELDRUN_COPYRIGHT_LINE OR VELDRUN_TERMS_START EQUAL -1)
  message(FATAL_ERROR "LICENSE lacks its copyright line or its terms")
endif()
set(VELDRUN_COPYRIGHT_HOLDERS "${CMAKE_MATCH_1}")
string(SUBSTRING "${VELDRUN_LICENSE}" ${VELDRUN_TERMS_START} -1 VELDRUN_LICENSE_TERMS)
string(STRIP "${VELDRUN_LICENSE_TERMS}" VELDRUN_LICENSE_TERMS)
# In the format's text fields every line starts with a space, and an empty
# line is written as a lone full stop.
string(REPLACE "\n\n" "\n.\n" VELDRUN_LICENSE_TERMS "${VELDRUN_LICENSE_TERMS}")
string(REPLACE "\n" "\n " VELDRUN_LICENSE_TERMS "${VELDRUN_LICENSE_TERMS}")
set(VELDRUN_COPYRIGHT_FILE ${CMAKE_CURRENT_BINARY_DIR}/copyright)
file(CONFIGURE OUTPUT ${VELDRUN_COPYRIGHT_FILE} @ONLY CONTENT
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: Veldrun

Files: *
Copyright: ${VELDRUN_COPYRIGHT_HOLDERS}
License: BSD-3-clause
 ${VELDRUN_LICENSE_TERMS}
")
install(FILES ${VELDRUN_COPYRIGHT_FILE} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${VELDRUN_PACKAGE_NAME})

include(CPack)
