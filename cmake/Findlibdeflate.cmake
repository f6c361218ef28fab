# Finds libdeflate and defines the imported target libdeflate::libdeflate.
# libdeflate ships a CMake package only from 1.15 on; older installs (Debian 12 has 1.14)
# are found by header and library, with pkg-config's answer as a hint where there is one.
if(TARGET libdeflate::libdeflate)
  set(libdeflate_FOUND TRUE)
  return()
endif()

find_package(libdeflate CONFIG QUIET)
if(libdeflate_FOUND AND (TARGET libdeflate::libdeflate_shared OR TARGET libdeflate::libdeflate_static))
  add_library(libdeflate::libdeflate INTERFACE IMPORTED)
  if(TARGET libdeflate::libdeflate_shared)
    target_link_libraries(libdeflate::libdeflate INTERFACE libdeflate::libdeflate_shared)
  else()
    target_link_libraries(libdeflate::libdeflate INTERFACE libdeflate::libdeflate_static)
  endif()
  return()
endif()

find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(PC_LIBDEFLATE QUIET libdeflate)
endif()
find_path(LIBDEFLATE_INCLUDE_DIR libdeflate.h HINTS ${PC_LIBDEFLATE_INCLUDE_DIRS})
find_library(LIBDEFLATE_LIBRARY NAMES deflate libdeflate HINTS ${PC_LIBDEFLATE_LIBRARY_DIRS})
if(LIBDEFLATE_INCLUDE_DIR AND EXISTS "${LIBDEFLATE_INCLUDE_DIR}/libdeflate.h")
  file(STRINGS "${LIBDEFLATE_INCLUDE_DIR}/libdeflate.h" _ld_version
       REGEX "^#define LIBDEFLATE_VERSION_STRING[ \t]+\"[^\"]+\"")
  string(REGEX REPLACE ".*\"([^\"]+)\".*" "\\1" libdeflate_VERSION "${_ld_version}")
endif()

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(libdeflate
  REQUIRED_VARS LIBDEFLATE_LIBRARY LIBDEFLATE_INCLUDE_DIR
  VERSION_VAR libdeflate_VERSION)
mark_as_advanced(LIBDEFLATE_INCLUDE_DIR LIBDEFLATE_LIBRARY)

if(libdeflate_FOUND)
  add_library(libdeflate::libdeflate UNKNOWN IMPORTED)
  set_target_properties(libdeflate::libdeflate PROPERTIES
    IMPORTED_LOCATION "${LIBDEFLATE_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${LIBDEFLATE_INCLUDE_DIR}")
endif()
