# The static Windows libraries of scripts/cross-deps, under the names the Linux build
# uses, so targets link the same way on both platforms. Static linking needs each
# library's private dependencies too (x264, zlib, the Windows system libraries), in
# the order pkg-config gives them.
if(NOT SORVANE_CROSS_PREFIX OR NOT EXISTS ${SORVANE_CROSS_PREFIX}/lib/pkgconfig)
  message(FATAL_ERROR "SORVANE_CROSS_PREFIX must name the prefix printed by scripts/cross-deps")
endif()
# A new prefix (new versions or flags) invalidates what was found in the old one.
if(NOT SORVANE_CROSS_PREFIX STREQUAL SORVANE_CROSS_PREFIX_FOUND)
  unset(__pkg_config_checked_FFMPEG CACHE)
  unset(__pkg_config_checked_JSONCPP CACHE)
  unset(LIBYUV_LIBRARY CACHE)
  unset(LIBYUV_INCLUDE_DIR CACHE)
  set(SORVANE_CROSS_PREFIX_FOUND ${SORVANE_CROSS_PREFIX} CACHE INTERNAL "")
endif()
set(ENV{PKG_CONFIG_LIBDIR} ${SORVANE_CROSS_PREFIX}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

function(sorvane_static_package name)
  pkg_check_modules(${name} REQUIRED ${ARGN})
  add_library(PkgConfig::${name} INTERFACE IMPORTED GLOBAL)
  set_target_properties(PkgConfig::${name} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${${name}_STATIC_INCLUDE_DIRS}"
    INTERFACE_COMPILE_OPTIONS "${${name}_STATIC_CFLAGS_OTHER}"
    INTERFACE_LINK_LIBRARIES "${${name}_STATIC_LDFLAGS}")
endfunction()

sorvane_static_package(FFMPEG
  libavdevice libavfilter libavformat libavcodec libswresample libswscale libavutil)
sorvane_static_package(JSONCPP jsoncpp)

find_library(LIBYUV_LIBRARY yuv REQUIRED)
find_path(LIBYUV_INCLUDE_DIR libyuv.h REQUIRED)
add_library(Sorvane::yuv STATIC IMPORTED)
set_target_properties(Sorvane::yuv PROPERTIES
  IMPORTED_LOCATION ${LIBYUV_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${LIBYUV_INCLUDE_DIR})

# One self-contained file each: the C++ runtime, libgcc and winpthread linked in, so
# the DLL and the tool import only Windows system DLLs.
add_link_options(-static -static-libgcc -static-libstdc++)

# The DLL and every executable side by side, so Windows (and Wine) finds the DLL
# beside the program that loads it; the import library in lib/.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
set(CMAKE_ARCHIVE_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/lib)
