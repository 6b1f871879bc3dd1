# Writes a C++ source that defines the bytes of INPUT as `const unsigned char SYMBOL[]` and its
# length as `const std::size_t SYMBOLSize`, in namespace tamsel. Run with cmake -P.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){16})" "\\1\n" bytes "${bytes}")
file(WRITE ${OUTPUT}.tmp
    "// Generated from ${INPUT} by cmake/EmbedFile.cmake.\n#include <cstddef>\n\nnamespace tamsel {\n\n"
    "extern const unsigned char ${SYMBOL}[];\nextern const std::size_t ${SYMBOL}Size;\n\n"
    "const unsigned char ${SYMBOL}[] = {\n${bytes}};\nconst std::size_t ${SYMBOL}Size = ${size};\n\n}\n")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
