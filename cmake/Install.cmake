# Installation of the programs and VerbamillChain's chart module, their man
# pages and bash completions, the copyright file, the Debian changelog and
# the lintian overrides, and the two Debian packages that CPack makes of one
# build (cpack -G DEB): verbamill (VerbamillChain and its chart module,
# VerbamillReducer, VerbamillMapper, Verbamill) and verbamill-mpi
# (VerbamillMPI). Each file is
# installed with the component of its package; cmake --install without a
# component installs everything. Included at the end of the top-level
# CMakeLists.txt, once every program target exists.

include(GNUInstallDirs)
# Man pages and the changelog are installed compressed, as Debian wants them
# (gzip is an essential package there).
find_program(VERBAMILL_GZIP gzip REQUIRED)

# The components and the packages made of them.
set(VERBAMILL_CORE_COMPONENT core)
set(VERBAMILL_CORE_PACKAGE verbamill)
set(VERBAMILL_MPI_COMPONENT mpi)
set(VERBAMILL_MPI_PACKAGE verbamill-mpi)
set(VERBAMILL_HAS_MPI FALSE)
if(TARGET VerbamillMPI)
  set(VERBAMILL_HAS_MPI TRUE)
endif()

# The programs, into <prefix>/bin. They link the project's libraries
# statically, so nothing in them points into the build tree; CMake drops the
# build RPATH on installation in any case.
set(VERBAMILL_CORE_PROGRAMS VerbamillChain VerbamillReducer VerbamillMapper Verbamill)
set(VERBAMILL_PROGRAMS ${VERBAMILL_CORE_PROGRAMS})
install(TARGETS ${VERBAMILL_CORE_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        COMPONENT ${VERBAMILL_CORE_COMPONENT})
# VerbamillChain's chart module, where the program looks for it: beside
# <prefix>/bin, in <prefix>/lib/verbamill. A module is read, not run.
install(TARGETS verbamill_plot LIBRARY DESTINATION ${VERBAMILL_PLOT_MODULE_DIR}
        COMPONENT ${VERBAMILL_CORE_COMPONENT}
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
if(VERBAMILL_HAS_MPI)
  list(APPEND VERBAMILL_PROGRAMS VerbamillMPI)
  install(TARGETS VerbamillMPI RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
          COMPONENT ${VERBAMILL_MPI_COMPONENT})
endif()

# A man page for every program (ManPages.cmake). VerbamillChain and
# VerbamillMPI print their own help (VerbamillMPI as a singleton, without
# mpirun); the others' help texts are in cmake/man/<program>.help.
include(${CMAKE_CURRENT_LIST_DIR}/ManPages.cmake)
if(VERBAMILL_HELP2MAN)
  verbamill_man_page(VerbamillChain ${VERBAMILL_CORE_COMPONENT})
  foreach(program VerbamillReducer VerbamillMapper Verbamill)
    verbamill_man_page(${program} ${VERBAMILL_CORE_COMPONENT} STAND_IN)
  endforeach()
  if(VERBAMILL_HAS_MPI)
    verbamill_man_page(VerbamillMPI ${VERBAMILL_MPI_COMPONENT})
  endif()
  add_custom_target(verbamill_man ALL DEPENDS ${VERBAMILL_MAN_PAGES})
else()
  message(STATUS "help2man not found: no man pages "
                 "(install Debian's help2man to get them)")
endif()

# The bash completions, as the build generates them (cli/CMakeLists.txt),
# where bash-completion looks for them by command name.
set(VERBAMILL_COMPLETION_DIR ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES ${VERBAMILL_COMPLETION_BUILD_DIR}/VerbamillChain.bash
        DESTINATION ${VERBAMILL_COMPLETION_DIR} RENAME VerbamillChain
        COMPONENT ${VERBAMILL_CORE_COMPONENT})
if(VERBAMILL_HAS_MPI)
  install(FILES ${VERBAMILL_COMPLETION_BUILD_DIR}/VerbamillMPI.bash
          DESTINATION ${VERBAMILL_COMPLETION_DIR} RENAME VerbamillMPI
          COMPONENT ${VERBAMILL_MPI_COMPONENT})
endif()

set(VERBAMILL_PACKAGE_MAINTAINER "Verbamill developers <verbamill@example.org>"
    CACHE STRING "Maintainer named in the Debian packages")

# The Debian changelog of the release (cmake/changelog.in, with the version
# and the maintainer filled in), compressed with gzip -9n: no name or time in
# it, so that it is the same on every build.
set(VERBAMILL_CHANGELOG ${CMAKE_BINARY_DIR}/changelog)
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.in ${VERBAMILL_CHANGELOG} @ONLY)
add_custom_command(
  OUTPUT ${VERBAMILL_CHANGELOG}.gz
  COMMAND ${VERBAMILL_GZIP} -9nkf ${VERBAMILL_CHANGELOG}
  DEPENDS ${VERBAMILL_CHANGELOG}
  COMMENT "Compressing the Debian changelog"
  VERBATIM)
add_custom_target(verbamill_changelog ALL DEPENDS ${VERBAMILL_CHANGELOG}.gz)

# The documentation directory of each package: the copyright file, in
# Debian's machine-readable format, and the changelog; and the package's
# lintian overrides (cmake/lintian/<package>), which say why lintian's
# remarks on it are kept.
function(verbamill_package_docs package component)
  install(FILES ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/copyright ${VERBAMILL_CHANGELOG}.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
  install(FILES ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/lintian/${package}
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides COMPONENT ${component})
endfunction()
verbamill_package_docs(${VERBAMILL_CORE_PACKAGE} ${VERBAMILL_CORE_COMPONENT})
if(VERBAMILL_HAS_MPI)
  verbamill_package_docs(${VERBAMILL_MPI_PACKAGE} ${VERBAMILL_MPI_COMPONENT})
endif()

# The Debian packages: cpack -G DEB in a build directory makes one package
# per component.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${VERBAMILL_CORE_PACKAGE})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Verbamill")
set(CPACK_PACKAGE_CONTACT ${VERBAMILL_PACKAGE_MAINTAINER})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${VERBAMILL_CORE_COMPONENT})
# CPack's settings of a component are named after it, in capitals.
string(TOUPPER ${VERBAMILL_CORE_COMPONENT} VERBAMILL_CORE_CPACK)
string(TOUPPER ${VERBAMILL_MPI_COMPONENT} VERBAMILL_MPI_CPACK)
set(CPACK_DEBIAN_${VERBAMILL_CORE_CPACK}_PACKAGE_NAME ${VERBAMILL_CORE_PACKAGE})
set(CPACK_DEBIAN_${VERBAMILL_MPI_CPACK}_PACKAGE_NAME ${VERBAMILL_MPI_PACKAGE})
# Each package's description starts with its own summary line. CPack would
# put one common summary before both; an empty one keeps it from doing so.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
# The long descriptions, wrapped as Debian wants them (CPack indents the
# lines).
string(CONCAT VERBAMILL_PACKAGE_INTRODUCTION
  "Verbamill counts how often each word occurs in a set of text files. It\n"
  "works as a map, shuffle and reduce chain over plain-text work files: the\n"
  "map stage finds and lower-cases the words, the shuffle stage routes them\n"
  "to up to 16 reducers sorted by the locale's collation, and the reduce\n"
  "stage adds up the counts.\n")
string(CONCAT CPACK_DEBIAN_${VERBAMILL_CORE_CPACK}_DESCRIPTION
  "word-frequency counter over a map, shuffle and reduce chain\n"
  "${VERBAMILL_PACKAGE_INTRODUCTION}"
  "\n"
  "VerbamillChain runs the whole chain in one process; it lists the most\n"
  "frequent words as a table, TSV, CSV or JSON and draws a rank-frequency\n"
  "chart. VerbamillReducer, VerbamillMapper and Verbamill run single stages\n"
  "or the same count with standard tools.\n"
  "\n"
  "VerbamillMPI, the same count over the ranks of an Open MPI job, comes in\n"
  "the package ${VERBAMILL_MPI_PACKAGE}.")
string(CONCAT CPACK_DEBIAN_${VERBAMILL_MPI_CPACK}_DESCRIPTION
  "word-frequency counter over the ranks of an Open MPI job\n"
  "${VERBAMILL_PACKAGE_INTRODUCTION}"
  "\n"
  "This package holds VerbamillMPI, which counts on the ranks of an Open MPI\n"
  "job started with mpirun, one reducer per rank, and writes the same result\n"
  "as VerbamillChain with as many reducers. VerbamillChain and the other\n"
  "programs come in the package ${VERBAMILL_CORE_PACKAGE}.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${VERBAMILL_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The dependencies come from the shared libraries the programs really link
# (cairo through the chart module, libstdc++, Open MPI's library for
# VerbamillMPI alone, ...), found by dpkg-shlibdeps (package dpkg-dev).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
if(VERBAMILL_HAS_MPI)
  list(APPEND CPACK_COMPONENTS_ALL ${VERBAMILL_MPI_COMPONENT})
  # Open MPI starts even a singleton through its orted, which comes with
  # mpirun in openmpi-bin. VerbamillMPI needs nothing of verbamill; the
  # chain of the same version is the one whose results it matches.
  set(CPACK_DEBIAN_${VERBAMILL_MPI_CPACK}_PACKAGE_DEPENDS openmpi-bin)
  set(CPACK_DEBIAN_${VERBAMILL_MPI_CPACK}_PACKAGE_SUGGESTS
      "${VERBAMILL_CORE_PACKAGE} (= ${PROJECT_VERSION})")
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
include(CPack)

# Tests of the installation and the packages, run by ctest. They install
# and package into scratch directories of their own; one lock keeps them
# from running at the same time, since every installation rewrites the
# build directory's install_manifest.txt.
if(VERBAMILL_TESTS)
  find_program(VERBAMILL_DPKG_DEB dpkg-deb)
  find_program(VERBAMILL_DPKG_SHLIBDEPS dpkg-shlibdeps)
  find_program(VERBAMILL_BASH bash)
  find_program(VERBAMILL_READELF readelf)
  # What checks the packages against Debian's policy (Debian's lintian).
  find_program(VERBAMILL_LINTIAN lintian)
  # What renders the man pages in the tests (man-db's man, else groff).
  find_program(VERBAMILL_MAN man)
  find_program(VERBAMILL_GROFF groff)
  string(REPLACE ";" " " VERBAMILL_PROGRAM_LIST "${VERBAMILL_PROGRAMS}")
  string(REPLACE ";" " " VERBAMILL_CORE_PROGRAM_LIST "${VERBAMILL_CORE_PROGRAMS}")
  add_executable(Install_test ${CMAKE_CURRENT_LIST_DIR}/Install_test.cc)
  # zlib reads the compressed man pages and changelog back.
  find_package(ZLIB REQUIRED)
  # The command line's option table, which the completions are checked
  # against.
  target_link_libraries(Install_test PRIVATE verbamill_test_support verbamill_cli
                        GTest::gtest_main ZLIB::ZLIB)
  set_target_properties(Install_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_compile_definitions(Install_test PRIVATE
    VERBAMILL_BUILD_DIR="${CMAKE_BINARY_DIR}"
    VERBAMILL_CMAKE="${CMAKE_COMMAND}"
    VERBAMILL_CPACK="${CMAKE_CPACK_COMMAND}"
    VERBAMILL_DPKG_DEB="${VERBAMILL_DPKG_DEB}"
    VERBAMILL_BASH="${VERBAMILL_BASH}"
    VERBAMILL_READELF="${VERBAMILL_READELF}"
    VERBAMILL_MAN="$<$<BOOL:${VERBAMILL_MAN}>:${VERBAMILL_MAN}>"
    VERBAMILL_GROFF="$<$<BOOL:${VERBAMILL_GROFF}>:${VERBAMILL_GROFF}>"
    VERBAMILL_LINTIAN="$<$<BOOL:${VERBAMILL_LINTIAN}>:${VERBAMILL_LINTIAN}>"
    VERBAMILL_PROGRAMS="${VERBAMILL_PROGRAM_LIST}"
    VERBAMILL_CORE_PROGRAMS="${VERBAMILL_CORE_PROGRAM_LIST}"
    VERBAMILL_PROJECT_VERSION="${PROJECT_VERSION}"
    VERBAMILL_PLOT_MODULE="${VERBAMILL_PLOT_MODULE}"
    VERBAMILL_COMPLETION_BUILD_DIR="${VERBAMILL_COMPLETION_BUILD_DIR}"
    VERBAMILL_HAS_MPI=$<BOOL:${VERBAMILL_HAS_MPI}>
    VERBAMILL_HAS_MAN_PAGE=$<BOOL:${VERBAMILL_HELP2MAN}>
    VERBAMILL_HAS_DPKG_TOOLS=$<AND:$<BOOL:${VERBAMILL_DPKG_DEB}>,$<BOOL:${VERBAMILL_DPKG_SHLIBDEPS}>>
    $<$<BOOL:${VERBAMILL_SANITIZE}>:VERBAMILL_SANITIZE_BUILD=1>)
  # Everything is built before the tests install it.
  add_dependencies(Install_test ${VERBAMILL_PROGRAMS} verbamill_plot verbamill_completions)
  if(TARGET verbamill_man)
    add_dependencies(Install_test verbamill_man)
  endif()
  gtest_discover_tests(Install_test
    PROPERTIES TIMEOUT 300 RESOURCE_LOCK verbamill_install
    DISCOVERY_TIMEOUT 60)
endif()
