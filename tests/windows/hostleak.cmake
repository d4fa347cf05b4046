# Fails when anything of the Linux host reaches the Windows build: a library, header folder or
# pkg-config answer from /usr/include, /usr/lib or /usr/local in the cache, or such a folder in
# any compile or link line.   cmake -DBUILD_DIR=... -P hostleak.cmake
set(host_path "(^|[ ;=\"'-I-L])/usr/(include|lib|local)(/|[ ;\"']|$)")
set(leaks "")

file(STRINGS "${BUILD_DIR}/CMakeCache.txt" cache_lines)
foreach(line IN LISTS cache_lines)
    if(NOT line MATCHES "^CMAKE_" AND line MATCHES "^[A-Za-z0-9_]*(_PREFIX|_LIBDIR|_INCLUDEDIR|_INCLUDE_DIR|_INCLUDE_DIRS|_LIBRARY|_LIBRARY_RELEASE|_LIBRARIES|_LINK_LIBRARIES|_CFLAGS|_LDFLAGS):[A-Z]+=(.*)$")
        if(CMAKE_MATCH_2 MATCHES "${host_path}")
            list(APPEND leaks "CMakeCache.txt: ${line}")
        endif()
    endif()
endforeach()

file(GLOB_RECURSE command_files "${BUILD_DIR}/*/flags.make" "${BUILD_DIR}/*/link.txt"
     "${BUILD_DIR}/*/includes_CXX.rsp" "${BUILD_DIR}/*/linkLibs.rsp")
# The Linux builder that tst_samerelease_wine builds there to compare with is a Linux build.
list(FILTER command_files EXCLUDE REGEX "^${BUILD_DIR}/linux-builder/")
foreach(command_file IN LISTS command_files)
    file(STRINGS "${command_file}" lines)
    foreach(line IN LISTS lines)
        if(line MATCHES "${host_path}")
            list(APPEND leaks "${command_file}: ${line}")
        endif()
    endforeach()
endforeach()

list(LENGTH command_files count)
if(count EQUAL 0)
    message(FATAL_ERROR "no compile or link lines found below ${BUILD_DIR}")
endif()
if(leaks)
    list(JOIN leaks "\n" text)
    message(FATAL_ERROR "Linux host paths in the Windows build:\n${text}")
endif()
message(STATUS "${count} compile and link files checked: no Linux host path")
