# Fails when LIBRARY (the kit, or the command line built on it) needs a Qt GUI module, OpenCV or
# FFmpeg at run time (FFmpeg is opened when first called). Run after linking it.
execute_process(COMMAND readelf -d ${LIBRARY} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "readelf failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "\\[(libQt6(Gui|Widgets|Quick|Qml)|libopencv_|libav|libsw)[^]]*\\]" forbidden "${dynamic}")
if(forbidden)
    get_filename_component(name ${LIBRARY} NAME)
    message(FATAL_ERROR "${name} must not link Qt Gui, Widgets, Quick, Qml, OpenCV or FFmpeg, but needs: ${forbidden}")
endif()
