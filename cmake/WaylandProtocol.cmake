# tamsel_wayland_protocol(TARGET XML NAME): the client code of the Wayland protocol in XML, made
# by wayland-scanner at build time as protocols/NAME-client-protocol.h and NAME-protocol.c in the
# current build folder, compiled into TARGET with that folder on its include path.
find_package(PkgConfig REQUIRED)
pkg_check_modules(WAYLAND REQUIRED IMPORTED_TARGET wayland-client)
find_program(WAYLAND_SCANNER wayland-scanner REQUIRED)
enable_language(C)

function(tamsel_wayland_protocol target xml name)
    set(dir ${CMAKE_CURRENT_BINARY_DIR}/protocols)
    file(MAKE_DIRECTORY ${dir})
    add_custom_command(OUTPUT ${dir}/${name}-client-protocol.h
        COMMAND ${WAYLAND_SCANNER} client-header ${xml} ${dir}/${name}-client-protocol.h
        DEPENDS ${xml})
    add_custom_command(OUTPUT ${dir}/${name}-protocol.c
        COMMAND ${WAYLAND_SCANNER} private-code ${xml} ${dir}/${name}-protocol.c
        DEPENDS ${xml})
    target_sources(${target} PRIVATE ${dir}/${name}-client-protocol.h ${dir}/${name}-protocol.c)
    target_include_directories(${target} PRIVATE ${dir})
    target_link_libraries(${target} PRIVATE PkgConfig::WAYLAND)
endfunction()
