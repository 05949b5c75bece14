# Makes the man page from the tool's own help: help2man for the tool's --help and --version, plus a section
# with every command's --help. Run with -DTOOL=... -DHELP2MAN=... -DOUT=<page>.1.gz -DWORK=<folder>.
set(include_file ${WORK}/veltrana-cli.h2m)
set(text "[BEFEHLE]\n")
foreach(command list info read write apply flash monitor)
    execute_process(COMMAND ${TOOL} ${command} --help OUTPUT_VARIABLE help RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "${TOOL} ${command} --help failed: ${status}")
    endif()
    # roff: a backslash is an escape, a leading dot or quote a request.
    string(REPLACE "\\" "\\e" help "${help}")
    string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" help "${help}")
    string(APPEND text ".SS ${command}\n.nf\n${help}.fi\n")
endforeach()
file(WRITE ${include_file} "${text}")

string(REGEX REPLACE "\\.gz$" "" page ${OUT})
execute_process(COMMAND ${HELP2MAN} --no-info --no-discard-stderr
        --name "Veltrana-Geräte aus Skripten konfigurieren, lesen und flashen"
        --section 1 --include ${include_file} --output ${page} ${TOOL}
    RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "help2man failed: ${status}")
endif()
execute_process(COMMAND gzip -n -9 -f ${page} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip failed: ${status}")
endif()
