# cmake -DINPUT=file -DOUTPUT=file.cpp -DARRAY=name -DNAMESPACE=ns -DSYMBOL=name -DHEADER=header.h -P EmbedFile.cmake
# Writes a C++ source holding INPUT's bytes as the array ARRAY, reached
# through the pointer NAMESPACE::SYMBOL and its size NAMESPACE::SYMBOLSize.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Twenty bytes a line keeps the generated file readable in a diff.
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){20})" "\\1\n    " bytes "${bytes}")
get_filename_component(name "${INPUT}" NAME)
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${name} by cmake/EmbedFile.cmake; do not edit.
#include \"${HEADER}\"

namespace ${NAMESPACE} {

static const unsigned char ${ARRAY}[] = {
    ${bytes}
};

const char* ${SYMBOL} = reinterpret_cast<const char*>(${ARRAY});
const int ${SYMBOL}Size = ${size};

}  // namespace ${NAMESPACE}
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
