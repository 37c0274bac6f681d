# Install rules and the Debian package. The agent goes to /usr/local/bin, where
# self-update replaces it; the unit and the commented settings file go where systemd
# and the unit look for them.
include(GNUInstallDirs)

install(TARGETS kelpo-agent kelpo-task RUNTIME DESTINATION bin COMPONENT agent)
install(FILES packaging/kelpo-agent.service DESTINATION /lib/systemd/system COMPONENT agent)
install(FILES packaging/kelpo-agent.default DESTINATION /etc/default RENAME kelpo-agent
        COMPONENT agent)
install(FILES README.md DESTINATION share/doc/kelpo-agent COMPONENT agent)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kelpo-agent)
set(CPACK_PACKAGE_VERSION ${KELPO_VERSION})
set(CPACK_PACKAGE_CONTACT "kelpo maintainers <maintainers@kelpo.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "node agent of the kelpo cluster manager")
set(CPACK_PACKAGE_DESCRIPTION
    "Runs as root on every node: enrolls with the control plane, keeps one mutual-TLS\n\
stream open, runs the provisioning tasks it is sent and reports the node's state.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr/local)
set(CPACK_DEB_COMPONENT_INSTALL OFF)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Stripped binaries; the debug information goes into a -dbgsym package under
# /usr/lib/debug/.build-id, where a debugger finds it by the binary's build ID.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
# dpkg-shlibdeps finds the libraries the binaries link. libcurl is opened at run time
# for enrollment, so it is named here; the options the agent sets need 7.87.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.87.0), ca-certificates")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "wireguard-tools, iproute2, iputils-ping, util-linux, parted")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${PROJECT_SOURCE_DIR}/packaging/debian/conffiles;${PROJECT_SOURCE_DIR}/packaging/debian/postinst;${PROJECT_SOURCE_DIR}/packaging/debian/prerm;${PROJECT_SOURCE_DIR}/packaging/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
