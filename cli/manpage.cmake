# Makes the man page from the tool's own help: help2man for the tool's --help and --version, plus a section
# with every command's --help. Run with -DTOOL=... -DHELP2MAN=... -DOUT=<page>.1.gz -DWORK=<folder>.
#
# The texts are German in UTF-8. help2man decodes the tool's output and the include file in the charset of
# its --locale (C by default, where every umlaut becomes "?") and writes the page in it, so it runs in
# C.UTF-8 whatever the builder's locale. The NAME line comes through the include file: help2man takes --name
# as bytes and would encode it a second time.
set(include_file ${WORK}/veltrana-cli.h2m)
set(name "Veltrana-Geräte aus Skripten konfigurieren, lesen und flashen")
set(text "[NAME]\nveltrana-cli \\- ${name}\n[BEFEHLE]\n")
# The commands as the tool's help lists them ("Befehle:" up to the next blank line), so a new row of the command
# table reaches the page by itself.
execute_process(COMMAND ${TOOL} --help OUTPUT_VARIABLE tool_help RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "${TOOL} --help failed: ${status}")
endif()
string(REGEX MATCH "\nBefehle:\n([^\n]+\n)+" command_block "${tool_help}")
string(REGEX MATCHALL "\n  [a-z]+ " command_lines "${command_block}")
set(commands)
foreach(line IN LISTS command_lines)
    string(STRIP "${line}" line)
    list(APPEND commands ${line})
endforeach()
if(NOT commands)
    message(FATAL_ERROR "no commands found in the output of ${TOOL} --help")
endif()
foreach(command IN LISTS commands)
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
# LANGUAGE would pick help2man's own headings in another language.
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=LANGUAGE LC_ALL=C.UTF-8
        ${HELP2MAN} --no-info --no-discard-stderr --locale=C.UTF-8
        --section 1 --include ${include_file} --output ${page} ${TOOL}
    RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "help2man failed: ${status}")
endif()
# Without the C.UTF-8 locale help2man falls back to ASCII and the page would read "Ger?te".
file(READ ${page} content)
string(FIND "${content}" "${name}" at)
if(at EQUAL -1)
    message(FATAL_ERROR "help2man did not keep the umlauts of the NAME line in ${page} (no C.UTF-8 locale?)")
endif()
execute_process(COMMAND gzip -n -9 -f ${page} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip failed: ${status}")
endif()
