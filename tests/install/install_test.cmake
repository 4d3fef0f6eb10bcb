# Installs the build into a temporary prefix, builds a C program from the installed
# headers with the flags of `pkg-config --cflags --libs pelorix`, runs it, and lets the
# installed command-line host encode the file it wrote, without SE_LIBRARY_PATH.
# Variables: BUILD_DIR, SOURCE_DIR, WORK_DIR, C_COMPILER, LIBDIR, BINDIR, EXTRA_C_FLAGS,
# UI_MODULE (file name of the window module when it is built, else empty).
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

function(run)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${WORK_DIR} RESULT_VARIABLE r OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT r EQUAL 0)
    message(FATAL_ERROR "failed (${r}): ${ARGN}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
foreach(f ${LIBDIR}/libpelorix.so include/pelorix/encoder.h include/pelorix/result.h ${BINDIR}/pelorix
          ${LIBDIR}/pelorix/SEplugin_y4m.so ${LIBDIR}/pkgconfig/pelorix.pc)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
# The library loads its window module from its own directory: it must lie beside it.
if(UI_MODULE)
  if(NOT EXISTS ${prefix}/${LIBDIR}/${UI_MODULE})
    message(FATAL_ERROR "window module not installed beside the library: ${LIBDIR}/${UI_MODULE}")
  endif()
endif()

set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
unset(ENV{PKG_CONFIG_LIBDIR})
run(pkg-config --cflags --libs pelorix)
string(STRIP "${run_output}" flags)
if(NOT flags MATCHES "-I${prefix}/include" AND NOT flags MATCHES "-I.*/include")
  message(FATAL_ERROR "pkg-config flags without the include directory: ${flags}")
endif()
separate_arguments(flag_list UNIX_COMMAND "${flags}")
separate_arguments(extra_flags UNIX_COMMAND "${EXTRA_C_FLAGS}")
run(${C_COMPILER} -std=c11 -Wall -Wextra -Werror ${extra_flags} ${SOURCE_DIR}/tests/install/consumer.c -o consumer ${flag_list} -lm
    -Wl,-rpath,${prefix}/${LIBDIR})
run(${WORK_DIR}/consumer ${WORK_DIR}/in.y4m)

# A host built with nothing but the pkg-config flags finds the library at run time (the
# flags carry its directory as a run path), and the library writes nothing to its
# standard output: a host may write its stream there.
run(${C_COMPILER} -std=c11 -Wall -Wextra -Werror ${extra_flags} ${SOURCE_DIR}/tests/install/host_table.c -o host_table
    ${flag_list} -lm)
unset(ENV{LD_LIBRARY_PATH})
set(ENV{PELORIX_REGISTRY_DIR} ${WORK_DIR})
execute_process(COMMAND ${WORK_DIR}/host_table ${WORK_DIR} WORKING_DIRECTORY ${WORK_DIR}
                RESULT_VARIABLE r OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT r EQUAL 0)
  message(FATAL_ERROR "host table failed (${r}):\n${err}")
endif()
if(NOT out STREQUAL "")
  string(LENGTH "${out}" n)
  message(FATAL_ERROR "the library wrote ${n} bytes to the host's standard output:\n${out}")
endif()

# The installed host, from another directory, with no library search path set.
unset(ENV{SE_LIBRARY_PATH})
unset(ENV{LD_LIBRARY_PATH})
set(ENV{PELORIX_REGISTRY_DIR} ${WORK_DIR})
run(${prefix}/${BINDIR}/pelorix -u 4 -9 1 ${WORK_DIR}/in.y4m ${WORK_DIR}/out.m2v)
file(SIZE ${WORK_DIR}/out.m2v size)
file(READ ${WORK_DIR}/out.m2v head LIMIT 4 HEX)
if(size LESS 1000 OR NOT head STREQUAL "000001b3")
  message(FATAL_ERROR "the installed host wrote no stream (${size} bytes, starts ${head})")
endif()
# -@ with a directory that holds no plug-in: the installed plug-in directory is still
# searched after it.
file(MAKE_DIRECTORY ${WORK_DIR}/no-plugins)
run(${prefix}/${BINDIR}/pelorix -u 4 -9 1 -@ ${WORK_DIR}/no-plugins ${WORK_DIR}/in.y4m ${WORK_DIR}/out2.m2v)
file(SIZE ${WORK_DIR}/out2.m2v size2)
if(NOT size2 EQUAL size)
  message(FATAL_ERROR "with -@ the installed host wrote ${size2} bytes instead of ${size}")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
