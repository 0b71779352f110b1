# A test of the package: makes the .deb of the build in BUILD_DIR with CPACK into WORK_DIR and checks that it holds
# what an installed agent needs where it looks for it. Run with cmake -DBUILD_DIR= -DWORK_DIR= -DCPACK= -P.
find_program(DPKG_DEB dpkg-deb)
find_program(DPKG_SHLIBDEPS dpkg-shlibdeps)
if(NOT DPKG_DEB OR NOT DPKG_SHLIBDEPS)
    message("dpkg-deb not found: no Debian package to check")
    return()
endif()

file(REMOVE_RECURSE "${WORK_DIR}")
execute_process(COMMAND "${CPACK}" -G DEB -B "${WORK_DIR}" --config "${BUILD_DIR}/CPackConfig.cmake"
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
file(GLOB debs "${WORK_DIR}/zelmora-agent_*.deb")
list(LENGTH debs count)
if(NOT result EQUAL 0 OR NOT count EQUAL 1)
    message(FATAL_ERROR "cpack made no single zelmora-agent .deb (${result}):\n${output}")
endif()

execute_process(COMMAND "${DPKG_DEB}" -c "${debs}" OUTPUT_VARIABLE listing COMMAND_ERROR_IS_FATAL ANY)
# The tray loads its icon from assets/ beside the executable; menus find the entry and its icon by these names.
foreach(path usr/bin/zelmora-agent usr/bin/assets/app_icon.ico usr/share/applications/zelmora-agent.desktop
             usr/share/icons/hicolor/256x256/apps/zelmora-agent.png)
    if(NOT listing MATCHES " \\./${path}\n")
        message(FATAL_ERROR "the .deb lacks /${path}:\n${listing}")
    endif()
endforeach()

execute_process(COMMAND "${DPKG_DEB}" -f "${debs}" Depends OUTPUT_VARIABLE depends COMMAND_ERROR_IS_FATAL ANY)
# Both halves of the dependencies: what dpkg-shlibdeps read from the binary, and the run-time plugins it cannot see.
foreach(package libqt6core6 libpoppler-qt6 qt6-image-formats-plugins gnome-keyring)
    if(NOT depends MATCHES "${package}")
        message(FATAL_ERROR "the .deb does not depend on ${package}: ${depends}")
    endif()
endforeach()
file(REMOVE_RECURSE "${WORK_DIR}")
message("zelmora-agent .deb holds the executable, its tray icon, the desktop entry and its icon")
