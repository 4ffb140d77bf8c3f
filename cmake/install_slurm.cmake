# Run by cmake --install (and by cpack): installs veldrun-common.sh and the
# batch script with the paths they need filled in for the prefix being
# installed to, so that the batch job finds the full check and the full
# check finds Veldrun wherever they were installed. Set beforehand:
# VELDRUN_SOURCE_DIR, VELDRUN_STAGING_DIR and the folders VELDRUN_BINDIR,
# VELDRUN_LIBEXECDIR and VELDRUN_SLURMDIR (relative to the prefix, or
# absolute).

# The placeholders below are text to replace, not references to expand.
# cmake_install.cmake sets no policies, so they are pushed and popped here.
cmake_policy(PUSH)
cmake_policy(SET CMP0053 NEW)

foreach(folder BINDIR LIBEXECDIR SLURMDIR)
  if(IS_ABSOLUTE "${VELDRUN_${folder}}")
    set(installed_${folder} "${VELDRUN_${folder}}")
  else()
    set(installed_${folder} "${CMAKE_INSTALL_PREFIX}/${VELDRUN_${folder}}")
  endif()
endforeach()

file(READ "${VELDRUN_SOURCE_DIR}/contrib/slurm/veldrun-common.sh" common)
string(REPLACE "@VELDRUN_INSTALLED_BINARY@" "${installed_BINDIR}/Veldrun" common "${common}")
string(REPLACE "@VELDRUN_INSTALLED_SOAK@" "${installed_BINDIR}/veldrun-soak" common "${common}")
file(READ "${VELDRUN_SOURCE_DIR}/contrib/slurm/veldrun-check.sbatch" batch)
string(REPLACE "@VELDRUN_LIBEXECDIR@" "${installed_LIBEXECDIR}" batch "${batch}")
file(MAKE_DIRECTORY "${VELDRUN_STAGING_DIR}")
file(WRITE "${VELDRUN_STAGING_DIR}/veldrun-common.sh" "${common}")
file(WRITE "${VELDRUN_STAGING_DIR}/veldrun-check.sbatch" "${batch}")

# file(INSTALL) adds DESTDIR and records the files in install_manifest.txt.
file(INSTALL DESTINATION "${installed_LIBEXECDIR}" TYPE FILE
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
     FILES "${VELDRUN_STAGING_DIR}/veldrun-common.sh")
file(INSTALL DESTINATION "${installed_SLURMDIR}" TYPE FILE
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
     FILES "${VELDRUN_STAGING_DIR}/veldrun-check.sbatch")
cmake_policy(POP)
