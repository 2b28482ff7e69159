# Runs whisper.cpp's own command-line program over a generated model and
# requires its transcript, byte for byte, and the detected language: the
# engine itself, not our library, is the judge of what the model speaks.
#
#   cmake -DCLI=<whisper-cli> -DMODEL=<model.bin> -DAUDIO=<wav> -DLANGUAGE=<code>
#         -DEXPECTED=<file> [-DARGS=<extra whisper-cli arguments>]
#         [-DEMULATOR=<the cross build's program runner>] -P whisper_cli.cmake
foreach(var CLI MODEL AUDIO LANGUAGE EXPECTED)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

execute_process(
  COMMAND ${EMULATOR} "${CLI}" -m "${MODEL}" -f "${AUDIO}" -l auto -t 2 ${ARGS}
  OUTPUT_VARIABLE out
  ERROR_VARIABLE err
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "whisper-cli failed (${rc}):\n${err}")
endif()

file(READ "${EXPECTED}" expected)
if(NOT out STREQUAL expected)
  message(FATAL_ERROR "transcript differs\n--- expected\n${expected}\n--- got\n${out}\n---")
endif()

if(NOT err MATCHES "auto-detected language: ${LANGUAGE} ")
  string(REGEX MATCH "auto-detected language: [^\n]*" detected "${err}")
  message(FATAL_ERROR "expected language ${LANGUAGE}, whisper-cli says: '${detected}'")
endif()
