# What `cmake --install` adds beside the executable and its tray icon (installed in src/CMakeLists.txt), and the
# Debian package CPack makes of it: `cpack -G DEB` in a build directory.
include(GNUInstallDirs)
install(FILES "${CMAKE_SOURCE_DIR}/assets/zelmora-agent.desktop" DESTINATION "${CMAKE_INSTALL_DATADIR}/applications")
install(FILES "${CMAKE_SOURCE_DIR}/assets/zelmora-agent.png"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zelmora-agent)
set(CPACK_PACKAGE_VENDOR Zelmora)
set(CPACK_PACKAGE_CONTACT "Zelmora <support@zelmora.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Print shop agent for the Zelmora scan-and-print service")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "Signs the shop in to the scan-and-print service, fetches its print jobs, lays them out on A4 and prints them "
    "on the default printer.")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What dpkg-shlibdeps cannot see: plugins Qt loads at run time, the secret store's service, and the fonts documents
# and photos are laid out with.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "qt6-qpa-plugins, qt6-image-formats-plugins, libsecret-1-0, gnome-keyring | keepassxc, fonts-urw-base35, fonts-noto-core")
include(CPack)
