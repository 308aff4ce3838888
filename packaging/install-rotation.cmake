# Run by "cmake --install" and by cpack: installs the systemd units, the
# cron file and the configuration of the rotation.
#
# They name copytrunc-rotate by absolute path, as the packages install it
# (prefix /usr), so that the files in examples/ are the ones shipped and can
# be read and checked as they are. An install under another prefix gets
# copies with that prefix's paths. This runs at install time because only
# then is the prefix known: "cmake --install --prefix DIR" and cpack choose
# it after configuring.
#
# Set before this runs: copytrunc_source_dir, copytrunc_stage_dir, and the
# install directories copytrunc_bindir, copytrunc_datadir, copytrunc_docdir
# and copytrunc_unitdir, each relative to the prefix or absolute.

foreach(dir bindir datadir docdir unitdir)
  cmake_path(ABSOLUTE_PATH copytrunc_${dir} BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}"
             NORMALIZE OUTPUT_VARIABLE ${dir})
endforeach()
# The program reads /etc/copytrunc whatever the prefix; a prefix of its own
# (/usr/local, /opt/copytrunc) gets the example configuration under it, as
# GNU's rule for sysconfdir has it, for the admin to copy or point --config at.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(confdir /etc/copytrunc)
else()
  set(confdir "${CMAKE_INSTALL_PREFIX}/etc/copytrunc")
endif()

# The paths as the files spell them, and what they become here.
set(replacements
    /usr/bin/copytrunc-rotate "${bindir}/copytrunc-rotate"
    /usr/share/copytrunc "${datadir}/copytrunc")

set(units copytrunc-rotate.service copytrunc-rotate.timer
          copytrunc-rotate@.service copytrunc-rotate@.timer)
set(stage "${copytrunc_stage_dir}/${CMAKE_INSTALL_PREFIX}")
foreach(name ${units} cron)
  file(READ "${copytrunc_source_dir}/examples/${name}" text)
  set(pairs ${replacements})
  while(pairs)
    list(POP_FRONT pairs from to)
    string(REPLACE "${from}" "${to}" text "${text}")
  endwhile()
  file(WRITE "${stage}/${name}" "${text}")
endforeach()
list(TRANSFORM units PREPEND "${stage}/")

set(mode PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(INSTALL ${units} DESTINATION "${unitdir}" ${mode})
file(INSTALL "${stage}/cron" DESTINATION "${datadir}/copytrunc" ${mode})
# Root-owned and not writable by others, or the program refuses to read it.
file(INSTALL "${copytrunc_source_dir}/examples/rotate.conf" DESTINATION "${confdir}" ${mode})
file(MAKE_DIRECTORY "$ENV{DESTDIR}${confdir}/rotate.d")
file(CHMOD "$ENV{DESTDIR}${confdir}/rotate.d" DIRECTORY_PERMISSIONS
     OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# The same files, as documentation, for reading.
file(INSTALL ${units} "${stage}/cron" "${copytrunc_source_dir}/examples/rotate.conf"
     DESTINATION "${docdir}/examples" ${mode})
