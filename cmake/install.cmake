# What `cmake --install` lays out, in four components that install alone:
#   device  the device's own files, under a prefix of / with DESTDIR the device root:
#           /basic/bin/upgrader and /app/resources (fonts, pictures, language tables)
#   tools   rompack, devsim, mkfont, mkpicture, their man pages, and what devsim copies into a new
#           root (the host upgrader and the resources)
#   libs    the shared libraries the device's other programs run with
#   dev     their headers, static libraries, pkg-config files and the CMake package upgrader-libs
include(CMakePackageConfigHelpers)

# ---- device -----------------------------------------------------------------------------------------

install(TARGETS upgrader RUNTIME DESTINATION basic/bin COMPONENT device)
if(UPGRADER_TOOLS)
  # Made by tools/mkfont and tools/mkpicture, and the language tables of basicUI.
  install(DIRECTORY ${CMAKE_BINARY_DIR}/resources/ DESTINATION app/resources COMPONENT device)
endif()

# ---- tools ------------------------------------------------------------------------------------------

if(TARGET devsim)
  install(TARGETS rompack devsim mkfont mkpicture RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  install(TARGETS upgrader RUNTIME DESTINATION ${DEVSIM_INSTALL_UPGRADER_DIR} COMPONENT tools)
  install(DIRECTORY ${CMAKE_BINARY_DIR}/resources/ DESTINATION ${DEVSIM_INSTALL_RESOURCES_DIR} COMPONENT tools)
endif()

# ---- libs and dev -----------------------------------------------------------------------------------

# The sanitizer and fuzz builds are for the suites; their libraries are not for installing.
if(UPGRADER_ASAN OR UPGRADER_UBSAN OR UPGRADER_FUZZ)
  set(_libs_default OFF)
else()
  set(_libs_default ON)
endif()
option(UPGRADER_INSTALL_LIBS "Build the shared and static libraries that are installed" ${_libs_default})
if(NOT UPGRADER_INSTALL_LIBS)
  return()
endif()

# The sources of a target of the build, as absolute paths.
function(upgrader_sources_of target out)
  get_target_property(dir ${target} SOURCE_DIR)
  get_target_property(sources ${target} SOURCES)
  set(paths "")
  foreach(s ${sources})
    cmake_path(ABSOLUTE_PATH s BASE_DIRECTORY ${dir})
    list(APPEND paths ${s})
  endforeach()
  set(${out} ${paths} PARENT_SCOPE)
endfunction()

# One installed library NAME (file libOUTPUT.so / libOUTPUT.a) from the sources of the build's
# targets FROM, compiled once as position-independent code for both. REQUIRES are installed
# libraries it stands on; EXTERNAL the outside targets it links; PC_REQUIRES the pkg-config modules
# of those. The shared one is upgrader::NAME, the static one upgrader::NAME_static.
function(upgrader_installed_library name)
  cmake_parse_arguments(L "" "OUTPUT;DESCRIPTION;HEADERS" "FROM;REQUIRES;EXTERNAL;PC_REQUIRES;PC_LIBS" ${ARGN})
  set(sources "")
  foreach(t ${L_FROM})
    upgrader_sources_of(${t} s)
    list(APPEND sources ${s})
  endforeach()
  add_library(${name}_objects OBJECT ${sources})
  set_target_properties(${name}_objects PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_include_directories(${name}_objects PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${name}_objects PRIVATE ${L_EXTERNAL})

  add_library(${name}_shared SHARED $<TARGET_OBJECTS:${name}_objects>)
  add_library(${name}_static STATIC $<TARGET_OBJECTS:${name}_objects>)
  set_target_properties(${name}_shared PROPERTIES OUTPUT_NAME ${L_OUTPUT} EXPORT_NAME ${name}
    VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
  set_target_properties(${name}_static PROPERTIES OUTPUT_NAME ${L_OUTPUT} EXPORT_NAME ${name}_static
    ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
  # A shared library with an unresolved symbol would fail only in the program that loads it.
  target_link_options(${name}_shared PRIVATE -Wl,--no-undefined)
  foreach(kind shared static)
    target_include_directories(${name}_${kind} INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
    target_compile_features(${name}_${kind} INTERFACE cxx_std_17)
    set(deps "")
    foreach(r ${L_REQUIRES})
      list(APPEND deps ${r}_${kind})
    endforeach()
    target_link_libraries(${name}_${kind} PUBLIC ${deps} PRIVATE ${L_EXTERNAL})
  endforeach()

  install(TARGETS ${name}_shared ${name}_static EXPORT upgrader-libs
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT libs NAMELINK_COMPONENT dev
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
  # The public headers keep their folder, so "basicUI/form.h" reads the same in and out of the tree.
  file(GLOB_RECURSE headers RELATIVE ${CMAKE_SOURCE_DIR}/${L_HEADERS} ${CMAKE_SOURCE_DIR}/${L_HEADERS}/*.h)
  list(FILTER headers EXCLUDE REGEX "_int\\.h$")
  foreach(h ${headers})
    get_filename_component(sub ${h} DIRECTORY)
    install(FILES ${CMAKE_SOURCE_DIR}/${L_HEADERS}/${h}
      DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${L_HEADERS}/${sub} COMPONENT dev)
  endforeach()

  # The pkg-config file finds its prefix from where it lies, so an unpacked tree works as it is.
  file(RELATIVE_PATH PC_PREFIX /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
  string(REGEX REPLACE "/$" "" PC_PREFIX ${PC_PREFIX})
  set(PC_NAME ${name})
  set(PC_LIB ${L_OUTPUT})
  set(PC_DESCRIPTION ${L_DESCRIPTION})
  list(JOIN L_REQUIRES " " PC_REQUIRES)
  list(JOIN L_PC_REQUIRES " " PC_REQUIRES_PRIVATE)
  list(JOIN L_PC_LIBS " " PC_LIBS_PRIVATE)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/library.pc.in ${CMAKE_BINARY_DIR}/pkgconfig/${name}.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/pkgconfig/${name}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
    COMPONENT dev)
endfunction()

# libipc carries the device-request layer (platform/) and the key-value and file route of upgrader/,
# which the others stand on: every program links it, so each is in one library only.
upgrader_installed_library(libipc OUTPUT ipc HEADERS libipc
  DESCRIPTION "The device's process log and datagram IPC"
  FROM ipc platform upgrader_kv EXTERNAL Threads::Threads PC_LIBS -pthread)
upgrader_installed_library(semctrl OUTPUT semctrl HEADERS semctrl
  DESCRIPTION "System V process semaphores"
  FROM semctrl REQUIRES libipc)
upgrader_installed_library(libupgrader OUTPUT upgrader HEADERS libupgrader
  DESCRIPTION "The upgrader's shared-memory hand-over and the device-information store"
  FROM libupgrader REQUIRES libipc semctrl EXTERNAL PkgConfig::MXML PC_REQUIRES mxml)
upgrader_installed_library(basicUI OUTPUT basicUI HEADERS basicUI
  DESCRIPTION "The device's display, fonts, language tables, screens and keypad"
  FROM basicUI REQUIRES libipc EXTERNAL Threads::Threads PC_LIBS -pthread)

set(UPGRADER_LIBS_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/upgrader-libs)
install(EXPORT upgrader-libs NAMESPACE upgrader:: FILE upgrader-libs-targets.cmake
  DESTINATION ${UPGRADER_LIBS_CMAKEDIR} COMPONENT dev)
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/upgrader-libs-config.cmake.in
  ${CMAKE_BINARY_DIR}/upgrader-libs-config.cmake INSTALL_DESTINATION ${UPGRADER_LIBS_CMAKEDIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/upgrader-libs-config-version.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/upgrader-libs-config.cmake ${CMAKE_BINARY_DIR}/upgrader-libs-config-version.cmake
  DESTINATION ${UPGRADER_LIBS_CMAKEDIR} COMPONENT dev)
