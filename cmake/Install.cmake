# Installation of the programs, VerbamillChain's man page and bash
# completion, and the Debian package made by CPack (cpack -G DEB). Included
# at the end of the top-level CMakeLists.txt, once every program target
# exists.

include(GNUInstallDirs)

# The programs, into <prefix>/bin. They link the project's libraries
# statically, so nothing in them points into the build tree; CMake drops the
# build RPATH on installation in any case.
set(VERBAMILL_PROGRAMS VerbamillChain VerbamillReducer VerbamillMapper Verbamill)
if(TARGET VerbamillMPI)
  list(APPEND VERBAMILL_PROGRAMS VerbamillMPI)
endif()
install(TARGETS ${VERBAMILL_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# VerbamillChain.1, made by help2man from the built program's --help and
# --version.
find_program(VERBAMILL_HELP2MAN help2man)
set(VERBAMILL_MAN_PAGE ${CMAKE_BINARY_DIR}/man/VerbamillChain.1)
if(VERBAMILL_HELP2MAN)
  add_custom_command(
    OUTPUT ${VERBAMILL_MAN_PAGE}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C ${VERBAMILL_HELP2MAN} --no-info --section=1
            "--name=count how often each word occurs, with a map, shuffle and reduce chain"
            --output=${VERBAMILL_MAN_PAGE} $<TARGET_FILE:VerbamillChain>
    DEPENDS VerbamillChain
    COMMENT "Generating the man page VerbamillChain.1 with help2man"
    VERBATIM)
  add_custom_target(verbamill_man ALL DEPENDS ${VERBAMILL_MAN_PAGE})
  install(FILES ${VERBAMILL_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  message(STATUS "help2man not found: no man page for VerbamillChain "
                 "(install Debian's help2man to get one)")
endif()

# The bash completion, where bash-completion looks for it by command name.
install(FILES ${CMAKE_SOURCE_DIR}/chain/completion/VerbamillChain.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME VerbamillChain)

# The Debian package: cpack -G DEB in a build directory.
set(VERBAMILL_PACKAGE_MAINTAINER "Verbamill developers <verbamill@example.org>"
    CACHE STRING "Maintainer named in the Debian package")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME verbamill)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Verbamill")
set(CPACK_PACKAGE_CONTACT ${VERBAMILL_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "word-frequency counter over a map, shuffle and reduce chain")
# The long description, wrapped as Debian wants it (CPack indents the lines).
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "Verbamill counts how often each word occurs in a set of text files. It\n"
  "works as a map, shuffle and reduce chain over plain-text work files: the\n"
  "map stage finds and lower-cases the words, the shuffle stage routes them\n"
  "to up to 16 reducers sorted by the locale's collation, and the reduce\n"
  "stage adds up the counts.\n"
  "\n"
  "VerbamillChain runs the whole chain in one process; it lists the most\n"
  "frequent words as a table, TSV, CSV or JSON and draws a rank-frequency\n"
  "chart. VerbamillReducer, VerbamillMapper and Verbamill run single stages\n"
  "or the same count with standard tools.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${VERBAMILL_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The dependencies come from the shared libraries the programs really link
# (cairo, libstdc++, ...), found by dpkg-shlibdeps (package dpkg-dev).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
include(CPack)

# Tests of the installation and the package, run by ctest. They install and
# package into scratch directories of their own; one lock keeps them from
# running at the same time, since every installation rewrites the build
# directory's install_manifest.txt.
if(VERBAMILL_TESTS)
  find_program(VERBAMILL_DPKG_DEB dpkg-deb)
  find_program(VERBAMILL_DPKG_SHLIBDEPS dpkg-shlibdeps)
  find_program(VERBAMILL_BASH bash)
  find_program(VERBAMILL_READELF readelf)
  string(REPLACE ";" " " VERBAMILL_PROGRAM_LIST "${VERBAMILL_PROGRAMS}")
  add_executable(Install_test ${CMAKE_CURRENT_LIST_DIR}/Install_test.cc)
  target_link_libraries(Install_test PRIVATE verbamill_test_support GTest::gtest_main)
  set_target_properties(Install_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_compile_definitions(Install_test PRIVATE
    VERBAMILL_BUILD_DIR="${CMAKE_BINARY_DIR}"
    VERBAMILL_CMAKE="${CMAKE_COMMAND}"
    VERBAMILL_CPACK="${CMAKE_CPACK_COMMAND}"
    VERBAMILL_DPKG_DEB="${VERBAMILL_DPKG_DEB}"
    VERBAMILL_BASH="${VERBAMILL_BASH}"
    VERBAMILL_READELF="${VERBAMILL_READELF}"
    VERBAMILL_PROGRAMS="${VERBAMILL_PROGRAM_LIST}"
    VERBAMILL_PROJECT_VERSION="${PROJECT_VERSION}"
    VERBAMILL_HAS_MAN_PAGE=$<BOOL:${VERBAMILL_HELP2MAN}>
    VERBAMILL_HAS_DPKG_TOOLS=$<AND:$<BOOL:${VERBAMILL_DPKG_DEB}>,$<BOOL:${VERBAMILL_DPKG_SHLIBDEPS}>>
    $<$<BOOL:${VERBAMILL_SANITIZE}>:VERBAMILL_SANITIZE_BUILD=1>)
  # Everything is built before the tests install it.
  add_dependencies(Install_test ${VERBAMILL_PROGRAMS})
  if(TARGET verbamill_man)
    add_dependencies(Install_test verbamill_man)
  endif()
  gtest_discover_tests(Install_test
    PROPERTIES TIMEOUT 300 RESOURCE_LOCK verbamill_install
    DISCOVERY_TIMEOUT 60)
endif()
