# Installation: the libraries with their SONAME links, the headers, pkg-config
# files and the CMake package (untilt::untilt, untilt::page), the tool and its
# man page; and Debian packages.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(UNTILT_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/untilt)

install(TARGETS untilt EXPORT untilt-targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_SKIP
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS untilt
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev NAMELINK_ONLY)
install(FILES include/untilt.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)

# The page engine: a library of its own, with its own SONAME and package.
if(TARGET untilt_page)
  install(TARGETS untilt_page EXPORT untilt-targets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT page NAMELINK_SKIP
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(TARGETS untilt_page
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev NAMELINK_ONLY)
  install(FILES include/untilt_page.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
endif()

install(EXPORT untilt-targets NAMESPACE untilt:: DESTINATION ${UNTILT_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(cmake/untilt-config.cmake.in
  ${PROJECT_BINARY_DIR}/untilt-config.cmake INSTALL_DESTINATION ${UNTILT_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/untilt-config-version.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/untilt-config.cmake
              ${PROJECT_BINARY_DIR}/untilt-config-version.cmake
        DESTINATION ${UNTILT_CMAKE_DIR} COMPONENT dev)

# The .pc file finds its prefix from where it lies, so a staged or unpacked
# tree works as well as /usr.
file(RELATIVE_PATH UNTILT_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" UNTILT_PC_TO_PREFIX "${UNTILT_PC_TO_PREFIX}")
configure_file(cmake/untilt.pc.in ${PROJECT_BINARY_DIR}/untilt.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/untilt.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
if(TARGET untilt_page)
  configure_file(cmake/untilt-page.pc.in ${PROJECT_BINARY_DIR}/untilt-page.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/untilt-page.pc
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
endif()

if(TARGET untilt_tool)
  install(TARGETS untilt_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
  if(EXISTS ${PROJECT_SOURCE_DIR}/tools/untilt.1)
    install(FILES tools/untilt.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)
  endif()
endif()

# The Python module, with a link to the engine beside it, where it looks first.
set(UNTILT_PYTHON_DIR lib/python3/dist-packages/untilt)
install(DIRECTORY python/untilt/ DESTINATION ${UNTILT_PYTHON_DIR} COMPONENT python
        FILES_MATCHING PATTERN "*.py" PATTERN "__pycache__" EXCLUDE)
file(RELATIVE_PATH UNTILT_PYTHON_TO_LIB ${CMAKE_INSTALL_PREFIX}/${UNTILT_PYTHON_DIR}
     ${CMAKE_INSTALL_FULL_LIBDIR}/libuntilt-page.so.1)
install(CODE "file(CREATE_LINK \"${UNTILT_PYTHON_TO_LIB}\"
  \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${UNTILT_PYTHON_DIR}/libuntilt-page.so.1\" SYMBOLIC)"
  COMPONENT python)
# A link to the tool the batch runner's workers run, where it looks when
# UNTILT_TOOL names none: a worker runs the tool installed with it.
file(RELATIVE_PATH UNTILT_PYTHON_TO_TOOL ${CMAKE_INSTALL_PREFIX}/${UNTILT_PYTHON_DIR}
     ${CMAKE_INSTALL_FULL_BINDIR}/untilt)
install(CODE "file(CREATE_LINK \"${UNTILT_PYTHON_TO_TOOL}\"
  \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${UNTILT_PYTHON_DIR}/untilt\" SYMBOLIC)"
  COMPONENT python)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME untilt)
set(CPACK_PACKAGE_VENDOR "untilt developers")
set(CPACK_PACKAGE_CONTACT "untilt developers <untilt@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Straightens scanned pages")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime page dev tool python)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libuntilt1)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "untilt shared library: straightens scanned pages")
set(CPACK_DEBIAN_PAGE_PACKAGE_NAME libuntilt-page1)
set(CPACK_DEBIAN_PAGE_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_PAGE_DESCRIPTION "untilt page engine: measures pages by their borders and their text")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libuntilt-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libuntilt1 (= ${PROJECT_VERSION}), libuntilt-page1 (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_DEV_DESCRIPTION "untilt development files: header, pkg-config and CMake package")
set(CPACK_DEBIAN_TOOL_PACKAGE_NAME untilt)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION graphics)
set(CPACK_COMPONENT_TOOL_DESCRIPTION "untilt command-line tool: straightens scanned image files")
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-untilt)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "libuntilt-page1 (= ${PROJECT_VERSION}), python3, python3-numpy")
set(CPACK_DEBIAN_PYTHON_PACKAGE_RECOMMENDS "untilt (= ${PROJECT_VERSION}), python3-distributed")
set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS "python3-pandas")
set(CPACK_COMPONENT_PYTHON_DESCRIPTION "untilt Python module: straightens NumPy arrays and PIL images")
include(CPack)
