# Read by cpack for each package it makes.

# Without dpkg-shlibdeps CPack makes a Debian package that does not say it
# needs libc, and says so in one line easily missed: stop instead.
if(CPACK_GENERATOR STREQUAL "DEB")
  cmake_policy(PUSH)
  cmake_policy(SET CMP0109 NEW) # a file that cannot be run is no program
  find_program(COPYTRUNC_DPKG_SHLIBDEPS dpkg-shlibdeps)
  cmake_policy(POP)
  if(NOT COPYTRUNC_DPKG_SHLIBDEPS)
    message(FATAL_ERROR "cpack -G DEB needs dpkg-shlibdeps, from the Debian package dpkg-dev, "
                        "to work out what the package depends on")
  endif()
endif()
