# Installation of the desktop program. The program finds its help file and
# font configuration beside its own program file or in share/twinsift/ of
# its installation (ProgramDataFile); installed, they go into share/twinsift/
# (/usr/share/twinsift/ for the package), and the desktop entry and the icon
# go where desktops look for them.

# The build's bin/ gets copies beside the program, so that the program
# started from the build finds them.
foreach(file ${CMAKE_SOURCE_DIR}/help/Twinsift.Hlp ${CMAKE_SOURCE_DIR}/fonts/twinsift-fonts.conf)
  get_filename_component(name ${file} NAME)
  configure_file(${file} ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${name} COPYONLY)
endforeach()

# The icon is drawn by the program's own code at build time.
add_executable(twinsift-make-icons ${CMAKE_CURRENT_SOURCE_DIR}/tools/MakeIcons.cpp
               ${CMAKE_CURRENT_SOURCE_DIR}/ProgramIcon.cpp)
target_include_directories(twinsift-make-icons PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(twinsift-make-icons PRIVATE Qt6::Gui)
set_target_properties(twinsift-make-icons PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
set(TWINSIFT_ICON_DIR ${CMAKE_CURRENT_BINARY_DIR}/icons)
add_custom_command(
  OUTPUT ${TWINSIFT_ICON_DIR}/hicolor/48x48/apps/io.github.twinsift.Twinsift.png
  COMMAND twinsift-make-icons ${TWINSIFT_ICON_DIR} io.github.twinsift.Twinsift
  DEPENDS twinsift-make-icons
  COMMENT "Drawing the program icon")
add_custom_target(twinsift-icons ALL DEPENDS ${TWINSIFT_ICON_DIR}/hicolor/48x48/apps/io.github.twinsift.Twinsift.png)


install(FILES ${CMAKE_SOURCE_DIR}/help/Twinsift.Hlp ${CMAKE_SOURCE_DIR}/fonts/twinsift-fonts.conf
        DESTINATION share/twinsift)
# The desktop entry names the program by its installed path, which is known
# only at install time (cmake --install --prefix).
install(CODE "
  set(TWINSIFT_EXEC \"\${CMAKE_INSTALL_PREFIX}/bin/twinsift\")
  set(entry \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/share/applications/io.github.twinsift.Twinsift.desktop\")
  message(STATUS \"Installing: \${entry}\")
  configure_file(\"${CMAKE_CURRENT_SOURCE_DIR}/io.github.twinsift.Twinsift.desktop.in\" \"\${entry}\" @ONLY)
")
install(DIRECTORY ${TWINSIFT_ICON_DIR}/hicolor DESTINATION share/icons)
