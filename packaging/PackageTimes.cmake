# Run by CPack between installing the files into its staging folder and
# packing them: every file and folder gets the time of the last commit
# (SOURCE_DATE_EPOCH when that is set already), so that two builds of one
# commit make the same package, byte for byte.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(_epoch $ENV{SOURCE_DATE_EPOCH})
else()
  execute_process(COMMAND git -C ${CPACK_VADRO_SOURCE_DIR} log -1 --format=%ct
                  OUTPUT_VARIABLE _epoch OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _rc ERROR_QUIET)
  if(NOT _rc EQUAL 0 OR NOT _epoch MATCHES "^[0-9]+$")
    message(FATAL_ERROR "no SOURCE_DATE_EPOCH and no git history in ${CPACK_VADRO_SOURCE_DIR} to take it from")
  endif()
  # CPack's own archive headers read it too.
  set(ENV{SOURCE_DATE_EPOCH} ${_epoch})
endif()
message(STATUS "package times: SOURCE_DATE_EPOCH=${_epoch}")
execute_process(COMMAND find ${CPACK_TEMPORARY_DIRECTORY} -exec touch -h -d @${_epoch} {} +
                RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "could not set the times of the files in ${CPACK_TEMPORARY_DIRECTORY}")
endif()
