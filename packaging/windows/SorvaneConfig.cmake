# find_package(Sorvane) for the Windows x64 zip: point CMAKE_PREFIX_PATH at the unpacked
# folder (or Sorvane_DIR at its cmake/ folder) and link Sorvane::sorvane. The DLL is
# the target's IMPORTED_LOCATION, so $<TARGET_RUNTIME_DLLS:...> copies it beside a host.
if(NOT CMAKE_SYSTEM_NAME STREQUAL "Windows")
  set(Sorvane_FOUND FALSE)
  set(Sorvane_NOT_FOUND_MESSAGE "this is the Windows x64 build of Sorvane; ${CMAKE_SYSTEM_NAME} hosts use the library built for them")
  return()
endif()
get_filename_component(_sorvane_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
foreach(_sorvane_file sorvane.dll sorvane.lib sorvane.h sorvane_version.h)
  if(NOT EXISTS "${_sorvane_root}/${_sorvane_file}")
    set(Sorvane_FOUND FALSE)
    set(Sorvane_NOT_FOUND_MESSAGE "${_sorvane_root} lacks ${_sorvane_file}; unpack the whole zip")
    unset(_sorvane_root)
    return()
  endif()
endforeach()
if(NOT TARGET Sorvane::sorvane)
  add_library(Sorvane::sorvane SHARED IMPORTED)
  # sorvane.lib is the import library for MinGW-w64 and MSVC linkers alike.
  set_target_properties(Sorvane::sorvane PROPERTIES
    IMPORTED_LOCATION "${_sorvane_root}/sorvane.dll"
    IMPORTED_IMPLIB "${_sorvane_root}/sorvane.lib"
    INTERFACE_INCLUDE_DIRECTORIES "${_sorvane_root}")
endif()
unset(_sorvane_file)
unset(_sorvane_root)
