# The program's layers, bottom up, each one CMake library, are listed once,
# in cmake/layers.txt, with what each holds.
#
# tlx_link_layers links each layer to the one below it, in that file's
# order; nothing else writes a link between layers.
#
# Beside them, above every layer: tlx_batch (batch/), the screen reader and
# reports of tlxbatch, which runs tlxup and uses only the platform layer's
# port-name mapping.
#
# Each layer's headers are published in a directory of their own in the
# build tree (links to the sources, by their source paths such as
# "protocol/detect.h"), and a layer gets only its own directory and those of
# the layers it links: an include that points up does not compile. No target
# has the source root as an include directory.
#
# The platform's backend is chosen per executable: tlx_backend (POSIX or
# Win32, by the system being built for) for the programs, the fake in
# tests/fake for the unit tests.

# Publishes `headers` (paths from `root`, the source root) in `dir` as an
# include directory of `target`. For the layers and for the image tool,
# whose stand-alone build has a project of its own.
function(tlx_publish_headers target root dir)
  file(REMOVE_RECURSE ${dir})
  foreach(header ${ARGN})
    get_filename_component(folder ${header} DIRECTORY)
    file(MAKE_DIRECTORY ${dir}/${folder})
    # A copy where the file system has no links; it is made again whenever
    # the tree is configured.
    file(CREATE_LINK ${root}/${header} ${dir}/${header} COPY_ON_ERROR SYMBOLIC)
    set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${root}/${header})
  endforeach()
  target_include_directories(${target} PUBLIC ${dir})
endfunction()

# Publishes `headers` (paths from the source root) as the include
# directory of layer `target`.
function(tlx_layer_headers target)
  tlx_publish_headers(${target} ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/layers/${target} ${ARGN})
endfunction()

# The libraries of the layers, bottom up, from cmake/layers.txt.
set(tlx_layer_libraries "")
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/layers.txt tlx_layer_lines REGEX "^layer ")
foreach(line ${tlx_layer_lines})
  string(REGEX REPLACE " +" ";" fields "${line}")
  list(GET fields 2 library)
  list(APPEND tlx_layer_libraries ${library})
endforeach()

# Links each layer's library to the one below it (once every layer's
# library is defined): its headers and, through it, those of every layer
# further down.
function(tlx_link_layers)
  set(below "")
  foreach(library ${tlx_layer_libraries})
    if(below)
      target_link_libraries(${library} PUBLIC ${below})
    endif()
    set(below ${library})
  endforeach()
endfunction()

# Links every layer of the program's logic into `target` (object libraries
# give their objects only to the targets that name them).
function(tlx_link_logic target)
  target_link_libraries(${target} PRIVATE ${tlx_layer_libraries})
endfunction()
