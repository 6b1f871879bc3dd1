# Fails when the kit library needs a Qt GUI module at run time. Run after linking TamselKit.
execute_process(COMMAND readelf -d ${LIBRARY} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "readelf failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "\\[libQt6(Gui|Widgets|Quick|Qml)[^]]*\\]" forbidden "${dynamic}")
if(forbidden)
    message(FATAL_ERROR "TamselKit must not link Qt Gui, Widgets, Quick or Qml, but needs: ${forbidden}")
endif()
