# Makes the shipped copy of a linked PE binary (stripped, with a debug link) and
# its symbol file:
#
#   cmake -DOBJCOPY=<objcopy> -DINPUT=<linked binary> -DSHIPPED=<file>
#         -DSYMBOLS=<file.debug> -P package_binary.cmake
#
# objcopy stamps each PE file it writes with the current time unless
# SOURCE_DATE_EPOCH says otherwise, so two copies made a second apart would
# disagree. Both copies get the linked binary's own PE timestamp instead (a
# hash of its contents, written right after the link by pe_timestamp.py): the
# timestamp a crash dump records for each module then names its .debug file
# exactly (scripts/crash-report matches them by it).

# A little-endian 32-bit number of the file at the offset.
function(read_u32 file offset out)
  file(READ "${file}" hex OFFSET ${offset} LIMIT 4 HEX)
  string(REGEX REPLACE "^(..)(..)(..)(..)$" "\\4\\3\\2\\1" big_endian "${hex}")
  math(EXPR value "0x${big_endian}")
  set(${out} ${value} PARENT_SCOPE)
endfunction()

read_u32("${INPUT}" 60 pe_header)
math(EXPR timestamp_offset "${pe_header} + 8")
read_u32("${INPUT}" ${timestamp_offset} timestamp)
set(ENV{SOURCE_DATE_EPOCH} ${timestamp})

execute_process(COMMAND "${OBJCOPY}" --only-keep-debug "${INPUT}" "${SYMBOLS}"
                COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND "${OBJCOPY}" --strip-all --add-gnu-debuglink=${SYMBOLS}
                        "${INPUT}" "${SHIPPED}"
                COMMAND_ERROR_IS_FATAL ANY)
