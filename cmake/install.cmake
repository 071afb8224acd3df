# Install rules and the Debian package.
#
#   cmake --install build/release --prefix /usr/local   # bin/tolvane, lib/systemd/system/...
#   (cd build/release && cpack -G DEB)                  # tolvane_<version>_<arch>.deb
#
# Installed: the relay as bin/tolvane and, when the build has it, the bridge as
# bin/tolvane-bridge; the systemd units under lib/systemd/system (tolvane.service and the
# bridge's templates tolvane-bridge-share@.service and tolvane-bridge-use@.service), written
# at install time so that their ExecStart names the binary under the prefix actually used
# (cpack installs under /usr); the services' settings files, /etc/default/tolvane and
# /etc/default/tolvane-bridge (absolute paths by default, since that is where the units read
# them; a relative TOLVANE_ENV_FILE_DIR puts them under the prefix, for an install without
# root), which an install never overwrites; the folder of the bridge's group keys, mode 0700,
# beside the settings files' folder (/etc/tolvane-bridge; TOLVANE_BRIDGE_KEY_DIR names
# another, relative: under the prefix); and under share/doc/tolvane the documentation as the
# repository lays it out, so that its links work there too: README.md, docs/ (the pages and
# their charts, docs/bridge.md among them), the deploy/ examples (nginx sites, Prometheus
# configuration and rules) and the example client.
#
# The bridge's rules need the tolvane-bridge target: include this file after it is defined.

# `cpack` and the install target install what is built; they do not build everything first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(TOLVANE_VERSION "0.1.0" CACHE STRING "version of the installed relay and its package")
# A STRING, not a PATH: CMake makes a relative PATH given on the command line absolute against
# the folder it was run from, which would put the file there instead of under the prefix.
set(TOLVANE_ENV_FILE_DIR "/etc/default" CACHE STRING
    "folder of the services' settings files (relative: under the install prefix)")
set(TOLVANE_BRIDGE_KEY_DIR "" CACHE STRING
    "folder of the bridge services' group keys (relative: under the install prefix; default: \
tolvane-bridge beside the settings files' folder, /etc/tolvane-bridge)")
if(TOLVANE_BRIDGE_KEY_DIR)
  set(_tolvane_key_dir "${TOLVANE_BRIDGE_KEY_DIR}")
else()
  get_filename_component(_tolvane_key_dir "${TOLVANE_ENV_FILE_DIR}" DIRECTORY)
  if(_tolvane_key_dir STREQUAL "")
    set(_tolvane_key_dir "tolvane-bridge")
  else()
    set(_tolvane_key_dir "${_tolvane_key_dir}/tolvane-bridge")
  endif()
endif()

set(TOLVANE_WITH_BRIDGE OFF)
if(TARGET tolvane-bridge)
  set(TOLVANE_WITH_BRIDGE ON)
endif()

install(TARGETS tolvane RUNTIME DESTINATION bin)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION share/doc/tolvane)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION share/doc/tolvane/docs
        FILES_MATCHING PATTERN "*.md" PATTERN "*.svg")
install(FILES ${PROJECT_SOURCE_DIR}/deploy/nginx/tolvane-tls.conf
              ${PROJECT_SOURCE_DIR}/deploy/nginx/tolvane-shard.conf
        DESTINATION share/doc/tolvane/deploy/nginx)
install(FILES ${PROJECT_SOURCE_DIR}/deploy/prometheus/prometheus.yml
              ${PROJECT_SOURCE_DIR}/deploy/prometheus/tolvane-rules.yml
              ${PROJECT_SOURCE_DIR}/deploy/prometheus/tolvane-rules-test.yml
        DESTINATION share/doc/tolvane/deploy/prometheus)
install(FILES ${PROJECT_SOURCE_DIR}/examples/client.py DESTINATION share/doc/tolvane/examples)
if(TOLVANE_WITH_BRIDGE)
  install(TARGETS tolvane-bridge RUNTIME DESTINATION bin)
endif()

# The units and settings files, configured with the prefix of this install run (\${...} is
# read at install time).
install(CODE "
  set(_prefix \"\${CMAKE_INSTALL_PREFIX}\")
  # A folder given as absolute, or relative to the prefix.
  macro(_tolvane_dir var dir)
    if(IS_ABSOLUTE \"\${dir}\")
      set(\${var} \"\${dir}\")
    else()
      set(\${var} \"\${_prefix}/\${dir}\")
    endif()
  endmacro()
  _tolvane_dir(_env_dir \"${TOLVANE_ENV_FILE_DIR}\")
  _tolvane_dir(TOLVANE_BRIDGE_KEY_DIR \"${_tolvane_key_dir}\")
  set(TOLVANE_BINARY \"\${_prefix}/bin/tolvane\")
  set(TOLVANE_BRIDGE_BINARY \"\${_prefix}/bin/tolvane-bridge\")
  set(TOLVANE_DOC_DIR \"\${_prefix}/share/doc/tolvane\")
  set(TOLVANE_ENV_FILE \"\${_env_dir}/tolvane\")
  set(TOLVANE_BRIDGE_ENV_FILE \"\${_env_dir}/tolvane-bridge\")
  # A settings file: one that exists already is the administrator's and is kept.
  macro(_tolvane_settings source target)
    set(_env \"\$ENV{DESTDIR}\${target}\")
    if(EXISTS \"\${_env}\")
      message(STATUS \"Kept: \${_env}\")
    else()
      message(STATUS \"Installing: \${_env}\")
      configure_file(\"${PROJECT_SOURCE_DIR}/deploy/systemd/\${source}\" \"\${_env}\" COPYONLY)
      list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${_env}\")
    endif()
  endmacro()
  macro(_tolvane_unit name)
    set(_unit \"\$ENV{DESTDIR}\${_prefix}/lib/systemd/system/\${name}\")
    message(STATUS \"Installing: \${_unit}\")
    configure_file(\"${PROJECT_SOURCE_DIR}/deploy/systemd/\${name}.in\" \"\${_unit}\" @ONLY)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${_unit}\")
  endmacro()
  _tolvane_settings(tolvane.env \"\${TOLVANE_ENV_FILE}\")
  _tolvane_unit(tolvane.service)
  set(_with_bridge ${TOLVANE_WITH_BRIDGE})
  if(_with_bridge)
    _tolvane_settings(tolvane-bridge.env \"\${TOLVANE_BRIDGE_ENV_FILE}\")
    _tolvane_unit(tolvane-bridge-share@.service)
    _tolvane_unit(tolvane-bridge-use@.service)
    # The group keys' folder: root's alone, since the keys are the groups' only secret.
    file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${TOLVANE_BRIDGE_KEY_DIR}\")
    file(CHMOD \"\$ENV{DESTDIR}\${TOLVANE_BRIDGE_KEY_DIR}\" DIRECTORY_PERMISSIONS
         OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  endif()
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
if(TOLVANE_WITH_BRIDGE)
  string(APPEND CPACK_PACKAGE_DESCRIPTION "\n\
tolvane-bridge carries Linux's USB/IP through such a relay: on the machine with the device it\n\
offers what usbipd exports, on the other it serves those devices to usbip attach. Each mode\n\
has a systemd template unit, tolvane-bridge-share@ and tolvane-bridge-use@, one instance per\n\
group; none is enabled by the package.")
  # usbipd and usbip attach, the two ends the bridge connects.
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "usbip")
endif()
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
# The settings files are conffiles: an upgrade keeps the administrator's edits.
if(IS_ABSOLUTE "${TOLVANE_ENV_FILE_DIR}")
  set(_tolvane_env_dir "${TOLVANE_ENV_FILE_DIR}")
else()
  set(_tolvane_env_dir "/usr/${TOLVANE_ENV_FILE_DIR}")
endif()
set(_tolvane_conffiles "${_tolvane_env_dir}/tolvane\n")
if(TOLVANE_WITH_BRIDGE)
  string(APPEND _tolvane_conffiles "${_tolvane_env_dir}/tolvane-bridge\n")
endif()
file(WRITE ${PROJECT_BINARY_DIR}/debian/conffiles "${_tolvane_conffiles}")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${PROJECT_BINARY_DIR}/debian/conffiles;${PROJECT_SOURCE_DIR}/deploy/debian/postinst;${PROJECT_SOURCE_DIR}/deploy/debian/prerm;${PROJECT_SOURCE_DIR}/deploy/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
