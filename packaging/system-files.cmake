# Run by cpack after the install into its staging directory: the files of the Debian package
# that lie outside the /usr prefix. CPACK_TEMPORARY_INSTALL_DIRECTORY is the package's root.
set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
file(MAKE_DIRECTORY "${root}/etc/logrotate.d" "${root}/var/log/fido")
file(COPY_FILE "${CPACK_FIDO_PACKAGING_DIR}/logrotate" "${root}/etc/logrotate.d/fidosuite")
file(CHMOD "${root}/etc/logrotate.d/fidosuite" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
