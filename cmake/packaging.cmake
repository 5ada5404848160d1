# Release packages, made by scripts/package.sh with CPack:
#
# - Linux (the `static` build tree for x86-64, `static-arm64` and
#   `static-armhf` for ARM): a Debian package and a .tar.gz with the
#   programs in bin/ (statically linked), their manual pages, and
#   README.md, the copyright notice and the change log as documents. The
#   Debian package installs under /usr.
# - Windows (the `mingw` build tree): a .zip with the programs (.exe) and
#   README.txt (README.md with CRLF line ends), all at its top level.
#
# tlxbatch and its manual page go with them.
#
# The version is the one of project() in the top CMakeLists.txt, which is
# also the one the program's banner shows.

# The programs every package carries, each with its manual page
# docs/<program>.1 (Linux packages). Adding a program to the packages is
# adding its target here.
set(tlx_packaged_programs tlxup tlximage tlxbatch)

# `cmake --build ... --target tlx_packaged_programs` builds what the
# packages carry.
add_custom_target(tlx_packaged_programs DEPENDS ${tlx_packaged_programs})

set(tlx_package_vendor "Tolvex Audio Systems")
set(tlx_package_contact "Tolvex Audio Systems <support@tolvex.example>")
set(tlx_package_homepage "https://www.tolvex.example/support")
set(tlx_package_summary "firmware update utility for Tolvex devices")
set(tlx_package_generated ${PROJECT_BINARY_DIR}/package)
file(MAKE_DIRECTORY ${tlx_package_generated})

# The files below are made when the tree is configured; a change to their
# sources configures it again.
list(TRANSFORM tlx_packaged_programs PREPEND ${PROJECT_SOURCE_DIR}/docs/ OUTPUT_VARIABLE tlx_manual_sources)
list(TRANSFORM tlx_manual_sources APPEND .1)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${tlx_manual_sources}
  ${PROJECT_SOURCE_DIR}/README.md
  ${PROJECT_SOURCE_DIR}/docs/lintian-overrides
  ${PROJECT_SOURCE_DIR}/docs/copyright
  ${PROJECT_SOURCE_DIR}/docs/changelog)

if(WIN32)
  # Everything at the top of the zip: the technician unpacks it and runs
  # tlxup.exe from a console in that folder.
  file(READ ${PROJECT_SOURCE_DIR}/README.md tlx_readme)
  string(REPLACE "\r\n" "\n" tlx_readme "${tlx_readme}")
  string(REPLACE "\n" "\r\n" tlx_readme "${tlx_readme}")
  file(WRITE ${tlx_package_generated}/README.txt "${tlx_readme}")

  install(TARGETS ${tlx_packaged_programs} RUNTIME DESTINATION .)
  install(FILES ${tlx_package_generated}/README.txt DESTINATION .)

  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME "tlxup-${PROJECT_VERSION}-windows-x64")
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
else()
  include(GNUInstallDirs)
  # Directories 0755 and files 0644 or 0755 whatever the umask of the build.
  set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(tlx_file_permissions OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

  # The manual pages and the change log get the version filled in and are
  # compressed with gzip -9n (no name, no time stamp), as Debian packages
  # carry them. build/.../package/tlxup.1 is the page as installed.
  find_program(TLX_GZIP gzip REQUIRED)
  set(tlx_manual_pages ${tlx_packaged_programs})
  list(TRANSFORM tlx_manual_pages APPEND .1)
  set(tlx_installed_pages ${tlx_manual_pages})
  list(TRANSFORM tlx_installed_pages PREPEND ${tlx_package_generated}/)
  list(TRANSFORM tlx_installed_pages APPEND .gz)
  foreach(tlx_name ${tlx_manual_pages} changelog)
    configure_file(${PROJECT_SOURCE_DIR}/docs/${tlx_name} ${tlx_package_generated}/${tlx_name} @ONLY)
    execute_process(COMMAND ${TLX_GZIP} -9n -c ${tlx_package_generated}/${tlx_name}
      OUTPUT_FILE ${tlx_package_generated}/${tlx_name}.gz
      RESULT_VARIABLE tlx_gzip_result)
    if(NOT tlx_gzip_result EQUAL 0)
      message(FATAL_ERROR "gzip of docs/${tlx_name} failed: ${tlx_gzip_result}")
    endif()
  endforeach()

  install(TARGETS ${tlx_packaged_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # A stripped install (as CPack makes it) also drops the compiler's
  # version notes.
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      foreach(tlx_program ${tlx_packaged_programs})
        execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
          \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/\${tlx_program}\"
          RESULT_VARIABLE tlx_objcopy_result)
        if(NOT tlx_objcopy_result EQUAL 0)
          message(FATAL_ERROR \"objcopy of \${tlx_program} failed\")
        endif()
      endforeach()
    endif()")
  install(FILES ${tlx_installed_pages}
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 PERMISSIONS ${tlx_file_permissions})
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/copyright
                ${tlx_package_generated}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DOCDIR} PERMISSIONS ${tlx_file_permissions})
  # The program is statically linked on purpose, so that one file runs on
  # any x86-64 Linux; the package checker is told so.
  install(FILES ${PROJECT_SOURCE_DIR}/docs/lintian-overrides
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
    RENAME tlxup PERMISSIONS ${tlx_file_permissions})

  # The machine's names: Debian's architecture (in the .deb's name and
  # control file) and the processor's (in the .tar.gz's name).
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    set(tlx_debian_architecture amd64)
    set(tlx_processor x86_64)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    set(tlx_debian_architecture arm64)
    set(tlx_processor aarch64)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^armv7")
    set(tlx_debian_architecture armhf)
    set(tlx_processor armhf)
  else()
    message(FATAL_ERROR "No package is made for the processor ${CMAKE_SYSTEM_PROCESSOR}")
  endif()

  set(CPACK_GENERATOR "DEB;TGZ")
  set(CPACK_PACKAGE_FILE_NAME "tlxup-${PROJECT_VERSION}-linux-${tlx_processor}")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${tlx_debian_architecture})
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${tlx_package_homepage})
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${tlx_package_contact})
  # Statically linked: the package depends on nothing.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "")
endif()

set(CPACK_PACKAGE_NAME tlxup)
set(CPACK_PACKAGE_VENDOR ${tlx_package_vendor})
set(CPACK_PACKAGE_CONTACT ${tlx_package_contact})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${tlx_package_summary})
set(CPACK_PACKAGE_DESCRIPTION
  "tlxup finds a Tolvex device on a serial port, shows the firmware version
installed in it and the version built into the program, asks for
confirmation, downloads the new firmware through the device's boot loader
and follows the update of the device's signal processors until the device
is ready. The package also holds tlximage, the tool that checks and builds
firmware image files, and tlxbatch, which updates the devices on many ports
at once, one tlxup per port, and reports each outcome for scripts.")
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
