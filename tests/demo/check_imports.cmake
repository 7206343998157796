# Fails unless BINARY imports exactly the eleven Kavrix_ exports that Velmar uses.
set(expected
  Kavrix_ADCGetConfig Kavrix_ADCRead Kavrix_ADCSetConfig Kavrix_ADCStart Kavrix_ADCStop
  Kavrix_CloseDevice Kavrix_DFUPinGet Kavrix_GetSerialNo Kavrix_InitFIFO Kavrix_OpenDevice
  Kavrix_ReadFIFO)
execute_process(COMMAND nm -D --undefined-only ${BINARY} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${BINARY}")
endif()
string(REGEX MATCHALL "Kavrix_[A-Za-z]+" imported "${out}")
list(REMOVE_DUPLICATES imported)
list(SORT imported)
if(NOT imported STREQUAL expected)
  message(FATAL_ERROR "Velmar imports ${imported}\nexpected ${expected}")
endif()
execute_process(COMMAND readelf -d ${BINARY} OUTPUT_VARIABLE dyn)
if(NOT dyn MATCHES "NEEDED[^\n]*libKavrixIO\\.so")
  message(FATAL_ERROR "Velmar is not linked against libKavrixIO at load time")
endif()
