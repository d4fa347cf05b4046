# Cross-builds the updater for 64-bit Windows with Debian's mingw-w64 compilers against the SDK
# that tools/windows-sdk provides:
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#         -DKV_WINDOWS_SDK=$(tools/windows-sdk | tail -1)
# Only the SDK and the mingw-w64 sysroot answer for headers, libraries, CMake packages and
# pkg-config: nothing of the Linux host may reach the Windows program.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KV_MINGW_HOST x86_64-w64-mingw32)
# The posix-thread variant: the -win32 compilers lack std::thread and std::mutex.
set(CMAKE_C_COMPILER ${KV_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KV_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${KV_MINGW_HOST}-windres)

if(NOT KV_WINDOWS_SDK AND DEFINED ENV{KV_WINDOWS_SDK})
    set(KV_WINDOWS_SDK "$ENV{KV_WINDOWS_SDK}")
endif()
if(NOT KV_WINDOWS_SDK OR NOT EXISTS "${KV_WINDOWS_SDK}/lib/cmake/Qt5")
    message(FATAL_ERROR "KV_WINDOWS_SDK must name the Windows SDK (the folder tools/windows-sdk prints); "
                        "got '${KV_WINDOWS_SDK}'")
endif()
set(KV_WINDOWS_SDK "${KV_WINDOWS_SDK}" CACHE PATH "Windows SDK (Qt, OpenSSL, zlib, zstd, libdeflate) for mingw-w64")
# try_compile projects read this file again and need the SDK as well.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KV_WINDOWS_SDK)
set(ENV{KV_WINDOWS_SDK} "${KV_WINDOWS_SDK}")

set(CMAKE_FIND_ROOT_PATH "${KV_WINDOWS_SDK}" /usr/${KV_MINGW_HOST})
set(CMAKE_PREFIX_PATH "${KV_WINDOWS_SDK}")
# Build tools (Qt's moc and rcc in the SDK are Linux programs) come from the host, everything
# else from the roots alone.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config sees the SDK's .pc files only, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} "${KV_WINDOWS_SDK}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Tests run as Windows programs under Wine (tools/lib/wine-run sets up the prefix and the DLLs).
get_filename_component(KV_TOOLCHAIN_SOURCE_DIR "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR "${KV_TOOLCHAIN_SOURCE_DIR}/tools/lib/wine-run;${KV_WINDOWS_SDK}")
