# Checks that the source folders stand in layers: every include of a library or tool source
# goes to its own folder or to a folder of a lower layer, and the top-level folders include
# each other in no loop.
#   cmake -DSOURCE_DIR=<repository root> -P cmake/check_layers.cmake
# A new top-level source folder must be given its layer below before the check passes.

# Layer of each top-level folder, from the ground up. Folders of one layer do not include
# each other (the stages know the records and the bit writer, not each other's insides).
set(PELORIX_LAYERS
    "include:0"        # public headers (pelorix/...): the C ABI records every layer may read
    "platform:1"       # the platform's services
    "foundation:2"     # logging, messages, memory, frames, CPU mode, settings, result texts
    "records:3"        # the shared records: session values, sequence records, run state,
                       # internal state, pipeline values, the run's set-up slots
    "bitstream:4"      # the bit writer and reader
    "kernels:5"        # the pixel kernels and their slot table
    "transform:6" "input:6" "ratecontrol:6" "analysis:6"   # the stages
    "motion:7" "plugins:7"    # stages that read the frame store and the converters of input/
    "encoder:8"        # pipeline and stream syntax: it asks the stages
    "config:9"         # options, profiles, session and run set-up: wires the stages
    "ui:10"            # windows and dialogs
    "api:11"           # the exports
    "tools:12")        # the command-line host and the image plug-in

cmake_minimum_required(VERSION 3.20)

if(NOT SOURCE_DIR)
  get_filename_component(SOURCE_DIR "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
endif()

set(folders)
foreach(entry ${PELORIX_LAYERS})
  string(REPLACE ":" ";" pair "${entry}")
  list(GET pair 0 name)
  list(GET pair 1 rank)
  set(rank_${name} ${rank})
  list(APPEND folders ${name})
endforeach()
# Include paths name public headers as pelorix/..., found in include/pelorix/.
set(alias_pelorix include)

# Source folders that the check does not read: tests, benchmarks and fuzz targets may include
# every layer; cmake/ and docs/ hold no sources.
set(skipped tests bench fuzz cmake docs build)

file(GLOB top RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*")
set(problems)
foreach(dir ${top})
  if(NOT IS_DIRECTORY "${SOURCE_DIR}/${dir}" OR dir MATCHES "^\\." OR dir MATCHES "^build" OR dir IN_LIST skipped)
    continue()
  endif()
  file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/${dir}/*.h"
       "${SOURCE_DIR}/${dir}/*.hpp" "${SOURCE_DIR}/${dir}/*.c" "${SOURCE_DIR}/${dir}/*.cpp")
  if(NOT sources)
    continue()
  endif()
  if(NOT DEFINED rank_${dir})
    list(APPEND problems "${dir}/: a source folder without a layer (add it to PELORIX_LAYERS in cmake/check_layers.cmake)")
    continue()
  endif()
  foreach(src ${sources})
    file(STRINGS "${SOURCE_DIR}/${src}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line ${lines})
      if(NOT line MATCHES "#[ \t]*include[ \t]*\"([^\"]+)\"")
        continue()
      endif()
      set(path "${CMAKE_MATCH_1}")
      if(NOT path MATCHES "^([^/]+)/")
        continue()  # a header beside the source
      endif()
      set(to "${CMAKE_MATCH_1}")
      if(DEFINED alias_${to})
        set(to ${alias_${to}})
      endif()
      if(NOT DEFINED rank_${to} OR to STREQUAL dir)
        continue()  # a path inside the folder, or outside the tree (a system header)
      endif()
      list(APPEND edges_${dir} ${to})
      if(rank_${to} GREATER rank_${dir})
        list(APPEND problems "${src}: includes ${path}, a higher layer (${dir} ${rank_${dir}} -> ${to} ${rank_${to}})")
      elseif(rank_${to} EQUAL rank_${dir})
        list(APPEND problems "${src}: includes ${path}, a folder of its own layer (${dir} and ${to}: ${rank_${dir}})")
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES edges_${dir})
endforeach()

# Loops between top-level folders: take away, again and again, the folders that include no
# folder left and those that no folder left includes; what stays includes in a loop.
set(left ${folders})
set(changed TRUE)
while(changed)
  set(changed FALSE)
  foreach(f ${left})
    set(out FALSE)
    set(in FALSE)
    foreach(t ${edges_${f}})
      if(t IN_LIST left)
        set(out TRUE)
      endif()
    endforeach()
    foreach(g ${left})
      if(f IN_LIST edges_${g})
        set(in TRUE)
      endif()
    endforeach()
    if(NOT out OR NOT in)
      list(REMOVE_ITEM left ${f})
      set(changed TRUE)
    endif()
  endforeach()
endwhile()
if(left)
  set(ties)
  foreach(f ${left})
    foreach(t ${edges_${f}})
      if(t IN_LIST left)
        list(APPEND ties "${f} -> ${t}")
      endif()
    endforeach()
  endforeach()
  string(REPLACE ";" ", " ties "${ties}")
  list(APPEND problems "top-level folders that include each other in a loop: ${ties}")
endif()

if(problems)
  list(LENGTH problems n)
  string(REPLACE ";" "\n  " text "${problems}")
  message(FATAL_ERROR "layer check: ${n} problem(s)\n  ${text}")
endif()
message(STATUS "layer check: every include of the source folders goes down")
