# Debian packages of the install components (cpack -G DEB in a build folder):
#   host build:            upgrader-tools, upgrader-libs, upgrader-libs-dev (under /usr)
#   device build (linux):  upgrader-device, upgrader-device-libs (under /, a device root)
# The Depends come from the shared objects each package holds (dpkg-shlibdeps).
set(CPACK_PACKAGE_VENDOR "upgrader")
# CPack's default keeps three parts of the version; the packages carry all four.
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "upgrader developers <upgrader@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Firmware upgrader of the desk device, its libraries and host tools")
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
# The libraries of the package itself, which dpkg-shlibdeps must find among the staged files.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/lib)
set(CPACK_STRIP_FILES ON)

if(UPGRADER_PLATFORM STREQUAL "linux")
  set(CPACK_PACKAGING_INSTALL_PREFIX /)
  set(CPACK_COMPONENTS_ALL device)
  if(UPGRADER_INSTALL_LIBS)
    list(APPEND CPACK_COMPONENTS_ALL libs)
  endif()
else()
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_COMPONENTS_ALL)
  if(TARGET devsim)
    list(APPEND CPACK_COMPONENTS_ALL tools)
  endif()
  if(UPGRADER_INSTALL_LIBS)
    list(APPEND CPACK_COMPONENTS_ALL libs dev)
  endif()
endif()

# dpkg names the architecture; a cross build packs for its target, not for this machine.
if(CMAKE_CROSSCOMPILING AND UPGRADER_CROSS_TRIPLE)
  execute_process(COMMAND dpkg-architecture -t ${UPGRADER_CROSS_TRIPLE} -qDEB_HOST_ARCH
    OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()

set(CPACK_DEBIAN_DEVICE_PACKAGE_NAME upgrader-device)
set(CPACK_COMPONENT_DEVICE_DESCRIPTION
  "The upgrader and its resources, laid out as in the device's root file system (/basic, /app)")
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME upgrader-tools)
# devsim lays out device roots with the machine's dash and busybox.
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "dash, busybox-static")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
  "rompack (ROM packages), devsim (simulated devices), mkfont and mkpicture (device resources)")
set(CPACK_DEBIAN_LIBS_PACKAGE_NAME upgrader-libs)
if(UPGRADER_PLATFORM STREQUAL "linux")
  # The board's libraries go into the device root (/lib), beside the upgrader.
  set(CPACK_DEBIAN_LIBS_PACKAGE_NAME upgrader-device-libs)
endif()
set(CPACK_DEBIAN_LIBS_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_COMPONENT_LIBS_DESCRIPTION "The device's shared libraries: libipc, semctrl, libupgrader, basicUI")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME upgrader-libs-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "upgrader-libs (= ${PROJECT_VERSION}), libmxml-dev, pkg-config")
set(CPACK_COMPONENT_DEV_DESCRIPTION
  "Headers, static libraries, pkg-config files and the CMake package upgrader-libs of the device's libraries")

include(CPack)
