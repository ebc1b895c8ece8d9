# Fails when a source of the shell (under SOURCES) includes a header of the core that is not
# part of what the core offers its host: the Client handle, its calls and the records they
# take and give. Everything else in client_core/ is the core's own business.
# Run: cmake -DSOURCES=<the shell's src folder> -P core_includes.cmake
cmake_minimum_required(VERSION 3.25)

set(public_headers
  client.hpp                                                        # the handle
  calls.hpp guilds.hpp images.hpp people.hpp transfers.hpp voice_calls.hpp  # its calls
  audio.hpp config.hpp error.hpp events.hpp share.hpp sync.hpp types.hpp upload_bytes.hpp
  voice.hpp)                                                        # their vocabulary

if(NOT IS_DIRECTORY "${SOURCES}")
  message(FATAL_ERROR "no source folder given: -DSOURCES=<folder>")
endif()
file(GLOB_RECURSE sources "${SOURCES}/*.cpp" "${SOURCES}/*.hpp" "${SOURCES}/*.h")
if(NOT sources)
  message(FATAL_ERROR "no sources under ${SOURCES}")
endif()

set(offences "")
foreach(source IN LISTS sources)
  file(STRINGS "${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"][^>\"]*client_core/")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]*)[>\"].*$" "\\1" header "${line}")
    # What follows the last client_core/, so that a path around the include root is caught too.
    string(REGEX REPLACE "^.*client_core/" "" name "${header}")
    if(NOT name IN_LIST public_headers)
      file(RELATIVE_PATH shown "${SOURCES}" "${source}")
      string(APPEND offences "\n  ${shown}: ${header}")
    endif()
  endforeach()
endforeach()

if(offences)
  list(JOIN public_headers " " allowed)
  message(FATAL_ERROR "The shell includes internal headers of the core:${offences}\n"
                      "Only these of client_core/ are for the shell: ${allowed}")
endif()
