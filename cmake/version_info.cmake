# Runs at every build: records the checkout's revision and whether it has
# uncommitted changes. The output is rewritten only when it changes.
# Inputs: SOURCE_DIR, INPUT, OUTPUT, STW_VERSION.
set(STW_REVISION "")
set(STW_MODIFIED false)
find_program(GIT_EXECUTABLE git)
if(GIT_EXECUTABLE)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-parse HEAD
    OUTPUT_VARIABLE revision OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE result ERROR_QUIET)
  if(result EQUAL 0)
    set(STW_REVISION "${revision}")
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} status --porcelain
      OUTPUT_VARIABLE changes RESULT_VARIABLE result ERROR_QUIET)
    if(result EQUAL 0 AND NOT changes STREQUAL "")
      set(STW_MODIFIED true)
    endif()
  endif()
endif()
configure_file(${INPUT} ${OUTPUT} @ONLY)
