# cmake -DOUT=<folder> -P make_locale.cmake: compiles the de_DE.UTF-8 locale into <folder>
# (read through LOCPATH), for machines that have only the C locales installed. A
# failure leaves the folder without it; the test then sees the system's language.
find_program(_localedef localedef)
if(_localedef)
  execute_process(COMMAND ${_localedef} -i de_DE -f UTF-8 ${OUT}/de_DE.UTF-8 RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_QUIET)
endif()
file(TOUCH ${OUT}/.made)
