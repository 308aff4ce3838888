# Run by "cmake --install" and by cpack: installs the systemd units and the
# cron file of the rotation.
#
# They name the script and copytrunc by absolute path, as the packages
# install them (prefix /usr), so that the files in examples/ are the ones
# shipped and can be read and checked as they are. An install under another
# prefix gets copies with that prefix's paths. This runs at install time
# because only then is the prefix known: "cmake --install --prefix DIR" and
# cpack choose it after configuring.
#
# Set before this runs: copytrunc_source_dir, copytrunc_stage_dir, and the
# install directories copytrunc_bindir, copytrunc_libexecdir,
# copytrunc_datadir, copytrunc_docdir and copytrunc_unitdir, each relative to
# the prefix or absolute.

foreach(dir bindir libexecdir datadir docdir unitdir)
  cmake_path(ABSOLUTE_PATH copytrunc_${dir} BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}"
             NORMALIZE OUTPUT_VARIABLE ${dir})
endforeach()

# The paths as the files spell them, and what they become here.
set(replacements
    /usr/libexec/copytrunc "${libexecdir}/copytrunc"
    /usr/bin/copytrunc "${bindir}/copytrunc"
    /usr/share/copytrunc "${datadir}/copytrunc")

set(stage "${copytrunc_stage_dir}/${CMAKE_INSTALL_PREFIX}")
foreach(name copytrunc-rotate@.service copytrunc-rotate@.timer cron)
  file(READ "${copytrunc_source_dir}/examples/${name}" text)
  set(pairs ${replacements})
  while(pairs)
    list(POP_FRONT pairs from to)
    string(REPLACE "${from}" "${to}" text "${text}")
  endwhile()
  file(WRITE "${stage}/${name}" "${text}")
endforeach()

set(mode PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(INSTALL "${stage}/copytrunc-rotate@.service" "${stage}/copytrunc-rotate@.timer"
     DESTINATION "${unitdir}" ${mode})
file(INSTALL "${stage}/cron" DESTINATION "${datadir}/copytrunc" ${mode})
# The same files, as documentation next to the script's copy.
file(INSTALL "${stage}/copytrunc-rotate@.service" "${stage}/copytrunc-rotate@.timer"
     "${stage}/cron" DESTINATION "${docdir}/examples" ${mode})
