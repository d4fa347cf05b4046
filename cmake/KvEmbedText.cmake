# kv_embed_text(TARGET target HEADER name.h VARIABLE name [FILE path]): name.h, made at build time
# in the target's own include folder, defines `static const char name[]` holding the file's text
# (empty without a file) and is made again when the file changes.
# In script mode (cmake -DIN=... -DOUT=... -DNAME=... -P KvEmbedText.cmake) it writes that header.
if(CMAKE_SCRIPT_MODE_FILE)
    set(text "")
    if(IN)
        if(NOT EXISTS "${IN}")
            message(FATAL_ERROR "${IN} does not exist")
        endif()
        file(READ "${IN}" text)
    endif()
    string(REPLACE "\\" "\\\\" text "${text}")
    string(REPLACE "\"" "\\\"" text "${text}")
    string(REPLACE "\r" "" text "${text}")
    string(REPLACE "\n" "\\n\"\n    \"" text "${text}")
    set(header "// Made by cmake/KvEmbedText.cmake.\n#pragma once\nstatic const char ${NAME}[] =\n    \"${text}\";\n")
    # Written only when it changes, so nothing is compiled again for nothing.
    if(EXISTS "${OUT}")
        file(READ "${OUT}" old)
        if(old STREQUAL header)
            return()
        endif()
    endif()
    file(WRITE "${OUT}" "${header}")
    return()
endif()

set(KV_EMBED_TEXT_SCRIPT ${CMAKE_CURRENT_LIST_FILE})
function(kv_embed_text)
    cmake_parse_arguments(E "" "TARGET;HEADER;VARIABLE;FILE" "" ${ARGN})
    set(folder ${CMAKE_CURRENT_BINARY_DIR}/${E_TARGET}_embedded)
    set(depends ${KV_EMBED_TEXT_SCRIPT})
    if(E_FILE)
        get_filename_component(E_FILE "${E_FILE}" ABSOLUTE)
        list(APPEND depends ${E_FILE})
    endif()
    add_custom_command(OUTPUT ${folder}/${E_HEADER}
        COMMAND ${CMAKE_COMMAND} -DIN=${E_FILE} -DOUT=${folder}/${E_HEADER} -DNAME=${E_VARIABLE}
                -P ${KV_EMBED_TEXT_SCRIPT}
        DEPENDS ${depends} VERBATIM)
    # Not for moc: otherwise the target's autogen step carries the same rule, a second producer.
    set_source_files_properties(${folder}/${E_HEADER} PROPERTIES SKIP_AUTOGEN ON)
    target_sources(${E_TARGET} PRIVATE ${folder}/${E_HEADER})
    target_include_directories(${E_TARGET} PRIVATE ${folder})
endfunction()
