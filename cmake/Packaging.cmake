# Install rules and the Debian package. The agent goes to /usr/local/bin, where the
# unit starts it and self-update replaces it, whatever the install prefix; the unit and
# the commented settings file go where systemd and the unit look for them.
install(TARGETS kelpo-agent kelpo-task RUNTIME DESTINATION /usr/local/bin)
install(FILES packaging/kelpo-agent.service DESTINATION /lib/systemd/system)
# Root only: the settings may hold the pairing token.
install(FILES packaging/kelpo-agent.default DESTINATION /etc/default RENAME kelpo-agent
        PERMISSIONS OWNER_READ OWNER_WRITE)
install(FILES README.md DESTINATION /usr/share/doc/kelpo-agent)
# Written at build time by kelpo-docgen (the target kelpo-docs).
install(FILES ${KELPO_DOCS_DIR}/kelpo-agent.8.gz ${KELPO_DOCS_DIR}/kelpo-task.8.gz
        DESTINATION /usr/share/man/man8)
install(FILES ${KELPO_DOCS_DIR}/kelpo-task.bash DESTINATION /usr/share/bash-completion/completions
        RENAME kelpo-task)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kelpo-agent)
set(CPACK_PACKAGE_VERSION ${KELPO_VERSION})
set(CPACK_PACKAGE_CONTACT "kelpo maintainers <maintainers@kelpo.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "node agent of the kelpo cluster manager")
set(CPACK_PACKAGE_DESCRIPTION
    "Runs as root on every node: enrolls with the control plane, keeps one mutual-TLS\n\
stream open, runs the provisioning tasks it is sent and reports the node's state.")
# Every destination above is absolute: they are staged under DESTDIR.
set(CPACK_SET_DESTDIR ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
if(CMAKE_CROSSCOMPILING)
  # CPack would ask dpkg, which names the build machine's architecture.
  if(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
  elseif(CMAKE_SYSTEM_PROCESSOR STREQUAL "arm")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
  else()
    message(FATAL_ERROR "no Debian architecture known for ${CMAKE_SYSTEM_PROCESSOR}")
  endif()
endif()
# The binaries are packaged stripped; their debug information goes into the -dbgsym
# package under /usr/lib/debug/.build-id, where a debugger finds it by build ID. CPack's
# own stripping stays off: it would strip before the debug information is taken out.
# The build must carry debug information (-g) for there to be any.
set(CPACK_STRIP_FILES OFF)
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_OBJCOPY_EXECUTABLE ${CMAKE_OBJCOPY})
set(CPACK_READELF_EXECUTABLE ${CMAKE_READELF})
# dpkg-shlibdeps names the libraries the binaries link. libcurl (enrollment) and
# libsystemd (readiness, under a service manager) are opened at run time, so they are
# named here; the options the agent sets need libcurl 7.87.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.87.0), libsystemd0, ca-certificates")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "wireguard-tools, iproute2, iputils-ping, util-linux, parted")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${PROJECT_SOURCE_DIR}/packaging/debian/conffiles;${PROJECT_SOURCE_DIR}/packaging/debian/postinst;${PROJECT_SOURCE_DIR}/packaging/debian/prerm;${PROJECT_SOURCE_DIR}/packaging/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
