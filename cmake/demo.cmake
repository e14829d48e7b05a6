# Builds the ten standard libraries of the example tree with rtsmith.
# Called by the demo target with RTSMITH (the program), EXAMPLE (the example
# tree in the checkout) and WORK (where to copy it; the checkout is never
# written).
file(REMOVE_RECURSE "${WORK}")
file(COPY "${EXAMPLE}/" DESTINATION "${WORK}")

execute_process(
  COMMAND "${RTSMITH}" --all --verbose "--index=${WORK}/lib/libc.a"
  COMMAND_ERROR_IS_FATAL ANY)

execute_process(
  COMMAND "${RTSMITH}" --list_libraries
  OUTPUT_VARIABLE listing
  COMMAND_ERROR_IS_FATAL ANY)
string(STRIP "${listing}" listing)
separate_arguments(libraries UNIX_COMMAND "${listing}")

message("\nInstalled in ${WORK}/lib:")
foreach(library IN LISTS libraries)
  file(SIZE "${WORK}/lib/${library}" size)
  string(LENGTH "${size}" digits)
  math(EXPR padding "10 - ${digits}")
  string(REPEAT " " ${padding} blanks)
  message("${blanks}${size}  ${library}")
endforeach()
