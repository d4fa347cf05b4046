# Windows programs carry a version resource (file and product version from the project's version,
# German and English texts), an application manifest and, where given, the updater icon.
#   kv_windows_resources(TARGET name DESCRIPTION_DE text DESCRIPTION_EN text [ICON] [WINDOW])
# ICON links resources/icons/kontovia-exe.ico; WINDOW declares per-monitor DPI awareness.
if(NOT WIN32)
    function(kv_windows_resources)
    endfunction()
    return()
endif()
enable_language(RC)

set(KV_COMPANY_NAME "Kontovia" CACHE STRING "Company name in the Windows programs' version resource")
set(KV_COPYRIGHT "© Kontovia" CACHE STRING "Copyright line in the Windows programs' version resource")
set(KV_PRODUCT_NAME_DE "Kontovia Aktualisierung Version 2.0" CACHE STRING "German product name (version resource)")
set(KV_PRODUCT_NAME_EN "Kontovia Updater Version 2.0" CACHE STRING "English product name (version resource)")

get_filename_component(KV_RC_TEMPLATES "${CMAKE_CURRENT_LIST_DIR}/../resources/windows" ABSOLUTE)
get_filename_component(KV_EXE_ICON "${CMAKE_CURRENT_LIST_DIR}/../resources/icons/kontovia-exe.ico" ABSOLUTE)

# The project's version in four numbers, as the resource and the manifest need it.
set(KV_WINDOWS_VERSION "")
foreach(part MAJOR MINOR PATCH TWEAK)
    set(number "${PROJECT_VERSION_${part}}")
    if(number STREQUAL "")
        set(number 0)
    endif()
    list(APPEND KV_WINDOWS_VERSION ${number})
endforeach()
list(JOIN KV_WINDOWS_VERSION "." KV_WINDOWS_VERSION)

function(kv_windows_resources)
    cmake_parse_arguments(R "ICON;WINDOW" "TARGET;DESCRIPTION_DE;DESCRIPTION_EN" "" ${ARGN})
    set(KV_RC_VERSION ${KV_WINDOWS_VERSION})
    string(REPLACE "." "," KV_RC_VERSION_COMMAS ${KV_WINDOWS_VERSION})

    set(KV_RC_INTERNAL_NAME ${R_TARGET})
    set(KV_RC_FILE_NAME ${R_TARGET}.exe)
    set(KV_RC_DESCRIPTION_DE "${R_DESCRIPTION_DE}")
    set(KV_RC_DESCRIPTION_EN "${R_DESCRIPTION_EN}")
    set(KV_RC_ICON_LINE "")
    if(R_ICON)
        set(KV_RC_ICON_LINE "1 ICON \"${KV_EXE_ICON}\"")
    endif()
    set(KV_RC_DPI_LINES "")
    if(R_WINDOW)
        # Per monitor, as Qt 5 sets it itself at its start; declared here, Windows knows it before
        # any code runs and never scales the window as a bitmap.
        string(CONCAT KV_RC_DPI_LINES
            "      <dpiAware xmlns=\"http://schemas.microsoft.com/SMI/2005/WindowsSettings\">true/pm</dpiAware>\n"
            "      <dpiAwareness xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">PerMonitor</dpiAwareness>")
    endif()

    set(out ${CMAKE_CURRENT_BINARY_DIR}/${R_TARGET}_resources)
    set(KV_RC_MANIFEST ${out}/${R_TARGET}.manifest)
    configure_file(${KV_RC_TEMPLATES}/manifest.xml.in ${KV_RC_MANIFEST} @ONLY)
    configure_file(${KV_RC_TEMPLATES}/version.rc.in ${out}/${R_TARGET}.rc @ONLY)
    set_source_files_properties(${out}/${R_TARGET}.rc PROPERTIES
        OBJECT_DEPENDS "${KV_RC_MANIFEST};${KV_EXE_ICON}")
    target_sources(${R_TARGET} PRIVATE ${out}/${R_TARGET}.rc)
endfunction()
