find_package(Threads REQUIRED)

# The per-block and per-macroblock stages of inter coding, built at -O3 in optimised builds:
# there the compiler's further inlining and unrolling take about 5 % of an encode's
# instructions. The rest of the library stays at the build type's level, which keeps its
# code (and the memory its pages take) small.
set(PELORIX_O3_SOURCES
    "/(transform/drivers|transform/quant_sse2|transform/iquant_avx2|motion/estimation/block_estimator|motion/estimation/refinement|motion/estimation/refinement_avx2|motion/estimation/fast_estimator|motion/compensation/frame_compensation|motion/compensation/prediction|motion/compensation/services|kernels/kernels_sse2|kernels/kernels_avx2|kernels/kernels_halfpel_avx2|encoder/macroblock|encoder/vlc|encoder/vlc_avx2|transform/fetch|encoder/mb_syntax|encoder/slice|transform/quant_plain_avx2|ratecontrol/quantiser)\\.cpp$")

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
    set(options)
    if(src MATCHES "_avx2\\.(cpp|c)$")
      list(APPEND options -mavx2 -ffp-contract=off)
    endif()
    if(src MATCHES "${PELORIX_O3_SOURCES}")
      list(APPEND options $<$<NOT:$<CONFIG:Debug>>:-O3>)
    endif()
    if(options)
      set_source_files_properties(${src} PROPERTIES COMPILE_OPTIONS "${options}")
    endif()
  endforeach()
  # Fuzz builds: the numeric stages (picture input, prediction, transform, rate control, the
  # coder) keep edge coverage but not comparison tracing. Their comparisons are loop bounds and
  # arithmetic, not values that come from the input, and tracing them made a whole-encode
  # input three times as slow.
  if(PELORIX_FUZZ AND folder MATCHES "^(encoder|transform|ratecontrol|input|kernels|motion/.*)$")
    target_compile_options(${target} PRIVATE -fno-sanitize-coverage=trace-cmp)
  endif()
  set(PELORIX_OBJECT_TARGETS ${PELORIX_OBJECT_TARGETS} ${target} PARENT_SCOPE)
endfunction()
