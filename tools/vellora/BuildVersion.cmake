# Writes OUTPUT, the header that names this build of vellora: VERSION, the git commit of
# SOURCE_DIR and its date, and whether the tree held changes not committed. Run at each
# build (cmake -P); the header is written only when what it says changes, so a build
# from the same commit compiles nothing again. A source tree that is no git checkout of
# its own (an unpacked archive, git missing, or a checkout git refuses to read) is named
# by the day of the build instead.

set(commit "")
set(commit_date "")
set(modified 0)
find_program(git_program git)
if(git_program)
  execute_process(COMMAND ${git_program} -C ${SOURCE_DIR} rev-parse --show-toplevel
                  OUTPUT_VARIABLE top RESULT_VARIABLE top_result ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  # A tree unpacked inside some other checkout is not that checkout's commit.
  if(top_result EQUAL 0)
    file(REAL_PATH "${top}" top)
    file(REAL_PATH "${SOURCE_DIR}" source)
  endif()
  if(top_result EQUAL 0 AND top STREQUAL source)
    execute_process(COMMAND ${git_program} -C ${SOURCE_DIR} log -1 --format=%h%n%cs
                    OUTPUT_VARIABLE head RESULT_VARIABLE head_result ERROR_QUIET
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(head_result EQUAL 0 AND head MATCHES "^([0-9a-f]+)\n([0-9-]+)$")
      set(commit ${CMAKE_MATCH_1})
      set(commit_date ${CMAKE_MATCH_2})
      execute_process(COMMAND ${git_program} -C ${SOURCE_DIR} status --porcelain --untracked-files=no
                      OUTPUT_VARIABLE changes ERROR_QUIET)
      if(NOT changes STREQUAL "")
        set(modified 1)
      endif()
    endif()
  endif()
endif()

set(build_date "")
if(commit STREQUAL "")
  # Honours SOURCE_DATE_EPOCH, for a build that must come out the same twice.
  string(TIMESTAMP build_date "%Y-%m-%d" UTC)
endif()

set(content "// Written by tools/vellora/BuildVersion.cmake at each build: do not edit.
#pragma once
#define VELLORA_VERSION \"${VERSION}\"
#define VELLORA_BUILD_COMMIT \"${commit}\"
#define VELLORA_BUILD_COMMIT_DATE \"${commit_date}\"
#define VELLORA_BUILD_MODIFIED ${modified}
#define VELLORA_BUILD_DATE \"${build_date}\"
")
set(old "")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL content)
  file(WRITE ${OUTPUT} "${content}")
endif()
