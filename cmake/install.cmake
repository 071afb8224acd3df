# Install rules and the Debian package.
#
#   cmake --install build/release --prefix /usr/local   # bin/tolvane, lib/systemd/system/...
#   (cd build/release && cpack -G DEB)                  # tolvane_<version>_<arch>.deb
#
# Installed: the relay as bin/tolvane; the systemd unit as lib/systemd/system/tolvane.service,
# written at install time so that its ExecStart names the binary under the prefix actually
# used (cpack installs under /usr); the service's settings file, /etc/default/tolvane (an
# absolute path by default, since that is where the unit reads it; a relative
# TOLVANE_ENV_FILE_DIR puts it under the prefix, for an install without root), which an
# install never overwrites; README.md and docs/protocol.md under
# share/doc/tolvane.

# `cpack` and the install target install what is built; they do not build everything first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(TOLVANE_VERSION "0.1.0" CACHE STRING "version of the installed relay and its package")
# A STRING, not a PATH: CMake makes a relative PATH given on the command line absolute against
# the folder it was run from, which would put the file there instead of under the prefix.
set(TOLVANE_ENV_FILE_DIR "/etc/default" CACHE STRING
    "folder of the service's settings file (relative: under the install prefix)")

install(TARGETS tolvane RUNTIME DESTINATION bin)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/protocol.md
        DESTINATION share/doc/tolvane)

# The unit, configured with the prefix of this install run (\${...} is read at install time).
install(CODE "
  set(_prefix \"\${CMAKE_INSTALL_PREFIX}\")
  set(TOLVANE_BINARY \"\${_prefix}/bin/tolvane\")
  set(TOLVANE_DOC_DIR \"\${_prefix}/share/doc/tolvane\")
  if(IS_ABSOLUTE \"${TOLVANE_ENV_FILE_DIR}\")
    set(TOLVANE_ENV_FILE \"${TOLVANE_ENV_FILE_DIR}/tolvane\")
  else()
    set(TOLVANE_ENV_FILE \"\${_prefix}/${TOLVANE_ENV_FILE_DIR}/tolvane\")
  endif()
  # The settings file: one that exists already is the administrator's and is kept.
  set(_env \"\$ENV{DESTDIR}\${TOLVANE_ENV_FILE}\")
  if(EXISTS \"\${_env}\")
    message(STATUS \"Kept: \${_env}\")
  else()
    message(STATUS \"Installing: \${_env}\")
    configure_file(\"${PROJECT_SOURCE_DIR}/deploy/systemd/tolvane.env\" \"\${_env}\" COPYONLY)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${_env}\")
  endif()
  set(_unit \"\$ENV{DESTDIR}\${_prefix}/lib/systemd/system/tolvane.service\")
  message(STATUS \"Installing: \${_unit}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/deploy/systemd/tolvane.service.in\" \"\${_unit}\" @ONLY)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${_unit}\")
")

# ---- Debian package
set(CPACK_PACKAGE_NAME "tolvane")
set(CPACK_PACKAGE_VERSION "${TOLVANE_VERSION}")
set(CPACK_PACKAGE_CONTACT "Tolvane developers <tolvane@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "WebSocket relay through which machines share USB devices")
set(CPACK_PACKAGE_DESCRIPTION
    "Tolvane passes signalling between the members of a group and forwards tunnel frames between\n\
the two ends of every granted device. It runs as a sandboxed systemd service that the package\n\
installs but does not enable.")
set(CPACK_GENERATOR "DEB")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# DESTDIR packaging keeps /etc/default/tolvane at /etc and everything else under /usr.
set(CPACK_STRIP_FILES ON)
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX "/usr")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
find_program(TOLVANE_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(TOLVANE_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libssl3")
endif()
# The settings file is a conffile: an upgrade keeps the administrator's edits.
if(IS_ABSOLUTE "${TOLVANE_ENV_FILE_DIR}")
  file(WRITE ${PROJECT_BINARY_DIR}/debian/conffiles "${TOLVANE_ENV_FILE_DIR}/tolvane\n")
else()
  file(WRITE ${PROJECT_BINARY_DIR}/debian/conffiles "/usr/${TOLVANE_ENV_FILE_DIR}/tolvane\n")
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${PROJECT_BINARY_DIR}/debian/conffiles;${PROJECT_SOURCE_DIR}/deploy/debian/postinst;${PROJECT_SOURCE_DIR}/deploy/debian/prerm;${PROJECT_SOURCE_DIR}/deploy/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
