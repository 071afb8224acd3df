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
# install never overwrites; and under share/doc/tolvane the documentation as the repository
# lays it out, so that its links work there too: README.md, docs/ (the pages and their charts),
# the deploy/ examples (nginx sites, Prometheus configuration and rules) and the example client.

# `cpack` and the install target install what is built; they do not build everything first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(TOLVANE_VERSION "0.1.0" CACHE STRING "version of the installed relay and its package")
# A STRING, not a PATH: CMake makes a relative PATH given on the command line absolute against
# the folder it was run from, which would put the file there instead of under the prefix.
set(TOLVANE_ENV_FILE_DIR "/etc/default" CACHE STRING
    "folder of the service's settings file (relative: under the install prefix)")

install(TARGETS tolvane RUNTIME DESTINATION bin)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION share/doc/tolvane)
# docs/README.next.md is the README being rewritten, not a page of its own.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION share/doc/tolvane/docs
        FILES_MATCHING PATTERN "*.md" PATTERN "*.svg" PATTERN "README.next.md" EXCLUDE)
install(FILES ${PROJECT_SOURCE_DIR}/deploy/nginx/tolvane-tls.conf
              ${PROJECT_SOURCE_DIR}/deploy/nginx/tolvane-shard.conf
        DESTINATION share/doc/tolvane/deploy/nginx)
install(FILES ${PROJECT_SOURCE_DIR}/deploy/prometheus/prometheus.yml
              ${PROJECT_SOURCE_DIR}/deploy/prometheus/tolvane-rules.yml
              ${PROJECT_SOURCE_DIR}/deploy/prometheus/tolvane-rules-test.yml
        DESTINATION share/doc/tolvane/deploy/prometheus)
install(FILES ${PROJECT_SOURCE_DIR}/examples/client.py DESTINATION share/doc/tolvane/examples)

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
# The TLS proxy and the metrics server of the documented deployment; the example client's library.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "nginx, prometheus, python3-websockets")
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
