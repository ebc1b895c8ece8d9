# The page build embedded into the shell.
#
# kestro_page_build(OUT_DIR <dir> PAGE_ROOT <dir>): builds the page with Vite into
# OUT_DIR whenever a page source changes. The output goes into the build tree, so
# that two build trees never race on one output folder; the result is the
# target kestro_page with the stamp file OUT_DIR.stamp.
#
# kestro_embed_assets(OUTPUT <file.cpp> PAGE_DIR <dir> GENERATOR <target>
#                     [ICONS name=file.png...]): runs the context generator over the built
# page and writes the asset table source (Brotli-compressed entries, MIME types, script
# hashes of the index page) with the application's icons.

# Run as a script (cmake -DPAGE_ROOT=... -P KestroAssets.cmake), it fails the page
# build with a clear message when the page's npm packages are missing.
if(CMAKE_SCRIPT_MODE_FILE)
  if(NOT EXISTS "${PAGE_ROOT}/node_modules/vite/bin/vite.js")
    message(FATAL_ERROR
      "The page's npm packages are missing (${PAGE_ROOT}/node_modules): run `npm ci` in "
      "apps/desktop (scripts/bootstrap does this on a fresh machine).")
  endif()
  return()
endif()

find_program(KESTRO_NODE node)
set(KESTRO_ASSETS_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

function(kestro_page_build)
  cmake_parse_arguments(P "" "OUT_DIR;PAGE_ROOT" "" ${ARGN})
  if(NOT KESTRO_NODE)
    message(FATAL_ERROR "node is needed to build the page (scripts/bootstrap installs it)")
  endif()
  file(GLOB_RECURSE page_sources CONFIGURE_DEPENDS
    ${P_PAGE_ROOT}/src/*
    ${P_PAGE_ROOT}/public/*)
  list(APPEND page_sources
    ${P_PAGE_ROOT}/index.html
    ${P_PAGE_ROOT}/package.json
    ${P_PAGE_ROOT}/package-lock.json
    ${P_PAGE_ROOT}/vite.config.ts
    ${P_PAGE_ROOT}/svelte.config.js)
  list(FILTER page_sources EXCLUDE REGEX "\\.test\\.ts$")
  # The page signs in to the build's server; a changed setting rebuilds the page.
  file(CONFIGURE OUTPUT ${P_OUT_DIR}.settings CONTENT "${KESTRO_SERVER_URL}\n")
  list(APPEND page_sources ${P_OUT_DIR}.settings)
  add_custom_command(
    OUTPUT ${P_OUT_DIR}.stamp
    COMMAND ${CMAKE_COMMAND} -DPAGE_ROOT=${P_PAGE_ROOT} -P ${KESTRO_ASSETS_SCRIPT}
    COMMAND ${CMAKE_COMMAND} -E env VITE_KESTRO_SERVER_URL=${KESTRO_SERVER_URL}
            ${KESTRO_NODE} ${P_PAGE_ROOT}/node_modules/vite/bin/vite.js build
            --logLevel warn --outDir ${P_OUT_DIR} --emptyOutDir
    COMMAND ${CMAKE_COMMAND} -E touch ${P_OUT_DIR}.stamp
    WORKING_DIRECTORY ${P_PAGE_ROOT}
    DEPENDS ${page_sources}
    COMMENT "Building the page"
    VERBATIM)
  add_custom_target(kestro_page DEPENDS ${P_OUT_DIR}.stamp)
endfunction()

function(kestro_embed_assets)
  cmake_parse_arguments(E "" "OUTPUT;PAGE_DIR;GENERATOR" "ICONS" ${ARGN})
  set(icon_files "")
  foreach(icon ${E_ICONS})
    string(REGEX REPLACE "^[^=]*=" "" file "${icon}")
    list(APPEND icon_files "${file}")
  endforeach()
  add_custom_command(
    OUTPUT ${E_OUTPUT}
    COMMAND $<TARGET_FILE:${E_GENERATOR}> ${E_PAGE_DIR} ${E_OUTPUT} ${E_ICONS}
    DEPENDS ${E_PAGE_DIR}.stamp ${E_GENERATOR} ${icon_files}
    COMMENT "Embedding the page assets"
    VERBATIM)
endfunction()
