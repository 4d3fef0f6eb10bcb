find_package(Threads REQUIRED)

function(pelorix_add_folder folder)
  file(GLOB srcs CONFIGURE_DEPENDS
       ${CMAKE_SOURCE_DIR}/${folder}/*.cpp ${CMAKE_SOURCE_DIR}/${folder}/*.c)
  if(NOT srcs)
    return()
  endif()
  string(REPLACE "/" "_" name ${folder})
  set(target pelorix_${name}_objs)
  add_library(${target} OBJECT ${srcs})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include)
  target_compile_definitions(${target} PRIVATE PELORIX_BUILDING_LIBRARY=1)
  foreach(src ${srcs})
    if(src MATCHES "_avx2\\.(cpp|c)$")
      set_source_files_properties(${src} PROPERTIES COMPILE_OPTIONS "-mavx2;-ffp-contract=off")
    endif()
  endforeach()
  # Fuzz builds: the numeric stages (picture input, prediction, transform, rate control, the
  # coder) keep edge coverage but not comparison tracing. Their comparisons are loop bounds and
  # arithmetic, not values that come from the input, and tracing them made a whole-encode
  # input three times as slow.
  if(PELORIX_FUZZ AND folder MATCHES "^(encoder|transform|ratecontrol|input|motion/.*)$")
    target_compile_options(${target} PRIVATE -fno-sanitize-coverage=trace-cmp)
  endif()
  set(PELORIX_OBJECT_TARGETS ${PELORIX_OBJECT_TARGETS} ${target} PARENT_SCOPE)
endfunction()
