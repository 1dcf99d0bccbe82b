# Compressed and binary inputs: the kind of a file by its first bytes, and
# the streaming decoder of gzip, bzip2, xz and zstd files over zlib, libbz2,
# liblzma and libzstd (Debian's zlib1g-dev, libbz2-dev, liblzma-dev and
# libzstd-dev).
find_package(ZLIB REQUIRED)
find_package(BZip2 REQUIRED)
find_package(LibLZMA REQUIRED)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)

# The kinds of inputs by their first bytes, without the libraries: also for
# the programs that only choose inputs (the walks of VerbamillMPI).
add_library(verbamill_input_kind STATIC InputKind.cc)
target_include_directories(verbamill_input_kind PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})

add_library(verbamill_decompress STATIC Decompress.cc)
target_include_directories(verbamill_decompress PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
# The stages' library only for the read loop of WorkFiles.h.
target_link_libraries(verbamill_decompress PUBLIC verbamill_input_kind
                      PRIVATE verbamill_stages ZLIB::ZLIB BZip2::BZip2
                      LibLZMA::LibLZMA PkgConfig::ZSTD)

# The tests decode files that the real gzip, bzip2, xz and zstd tools make.
if(VERBAMILL_TESTS)
  verbamill_unit_test(Decompress_test Decompress_test.cc)
  target_link_libraries(Decompress_test PRIVATE verbamill_decompress verbamill_stages)
endif()

# The decoder against libarchive's raw-filter reading, for the choice of
# libraries (bench/decompress_bench.sh), when libarchive is here (Debian's
# libarchive-dev).
find_package(LibArchive QUIET)
if(LibArchive_FOUND)
  add_executable(decompress_bench ${PROJECT_SOURCE_DIR}/bench/decompress_bench.cc)
  target_link_libraries(decompress_bench PRIVATE verbamill_decompress verbamill_stages
                        LibArchive::LibArchive)
endif()
