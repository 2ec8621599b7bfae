# `cmake --install`: the program, its desktop entry and its icon where desktop menus look, and
# the user service and timer that bring every known uploader up to date once a day.
include(GNUInstallDirs)

set(VARNOCK_SYSTEMD_USER_UNIT_DIR "lib/systemd/user"
    CACHE STRING "Where systemd user units are installed, under the install prefix")

if(TARGET varnock)
    install(TARGETS varnock RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    install(FILES ${PROJECT_SOURCE_DIR}/app/varnock.desktop
            DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
    install(FILES ${PROJECT_SOURCE_DIR}/app/varnock.svg
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

    # The service names the installed program, so it is made when the prefix is known: at
    # install time, where `cmake --install --prefix` may still change it. One file per prefix,
    # so that two installs at once do not swap theirs.
    install(CODE "
        set(bindir \"${CMAKE_INSTALL_BINDIR}\")
        if(NOT IS_ABSOLUTE \"\${bindir}\")
            set(bindir \"\${CMAKE_INSTALL_PREFIX}/\${bindir}\")
        endif()
        set(VARNOCK_PROGRAM \"\${bindir}/varnock\")
        string(MD5 prefixHash \"\${CMAKE_INSTALL_PREFIX}\")
        set(service \"${PROJECT_BINARY_DIR}/units/\${prefixHash}/varnock-sync.service\")
        configure_file(\"${PROJECT_SOURCE_DIR}/app/varnock-sync.service.in\" \"\${service}\"
                       @ONLY)
        file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${VARNOCK_SYSTEMD_USER_UNIT_DIR}\"
             TYPE FILE FILES \"\${service}\")
    ")
    install(FILES ${PROJECT_SOURCE_DIR}/app/varnock-sync.timer
            DESTINATION ${VARNOCK_SYSTEMD_USER_UNIT_DIR})
endif()
