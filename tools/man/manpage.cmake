# Writes the man page of one tool from its --help texts.
#   cmake -DTOOL=path -DNAME=rompack -DSUMMARY="..." -DVERSION=1.2.3 -DOUT=rompack.1 -P manpage.cmake
# The commands are the words that follow the tool's name at the head of a line of its --help
# ("usage: rompack build ...", "  devsim create ROOT ..."); each one's --help becomes a section.

foreach(var TOOL NAME SUMMARY VERSION OUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "manpage.cmake: -D${var}= is missing")
  endif()
endforeach()

# The --help text of the tool, or of one of its commands; a help that fails stops the build.
function(help_text out_var)
  execute_process(COMMAND ${TOOL} ${ARGN} --help OUTPUT_VARIABLE text RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(JOIN " " words ${NAME} ${ARGN})
    message(FATAL_ERROR "${words} --help: exit status ${rc}\n${err}")
  endif()
  set(${out_var} "${text}" PARENT_SCOPE)
endfunction()

# The text as it stands, in a no-fill block: backslashes and dashes escaped, and a line that starts
# with a dot or a quote kept from being read as a request.
function(roff_block out_var text)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  string(REGEX REPLACE "\n([.'])" "\n\\\\&\\1" text "${text}")
  string(REGEX REPLACE "^([.'])" "\\\\&\\1" text "${text}")
  set(${out_var} ".nf\n${text}.fi\n" PARENT_SCOPE)
endfunction()

help_text(top)
string(REGEX MATCHALL "(^|\n)(usage:)?[ \t]*${NAME} [a-z][a-z0-9-]*" heads "${top}")
set(commands "")
foreach(head ${heads})
  string(REGEX REPLACE ".* " "" command "${head}")
  list(APPEND commands ${command})
endforeach()
list(REMOVE_DUPLICATES commands)

string(TOUPPER "${NAME}" title)
roff_block(block "${top}")
string(CONCAT page ".TH ${title} 1 \"\" \"${NAME} ${VERSION}\" \"User Commands\"\n"
         ".SH NAME\n${NAME} \\- ${SUMMARY}\n"
         ".SH SYNOPSIS\n${block}")
if(commands)
  string(APPEND page ".SH COMMANDS\n")
  foreach(command ${commands})
    help_text(text ${command})
    roff_block(block "${text}")
    string(APPEND page ".SS ${NAME} ${command}\n${block}")
  endforeach()
endif()
string(APPEND page ".SH OPTIONS\n"
       "The tool and each of its commands answer \\fB\\-\\-help\\fR (or \\fB\\-h\\fR) with its usage and "
       "\\fB\\-\\-version\\fR with \"${NAME} ${VERSION}\", both with exit status 0. "
       "An unknown option or a missing value names the help of the command to read.\n")
file(WRITE "${OUT}" "${page}")
