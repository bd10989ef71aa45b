# Turns a file into a C++ source holding its bytes as the std::string_view
# quelta::app::<VARIABLE> (configPageHTML when VARIABLE is not given).
if(NOT DEFINED VARIABLE)
  set(VARIABLE configPageHTML)
endif()
file(READ "${INPUT}" _hex HEX)
string(LENGTH "${_hex}" _len)
math(EXPR _bytes "${_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," _arr "${_hex}")
file(WRITE "${OUTPUT}" "#include <string_view>\nnamespace quelta::app {\nnamespace {\nconst char bytes[] = {${_arr} 0};\n}\nextern const std::string_view ${VARIABLE};\nconst std::string_view ${VARIABLE}(bytes, ${_bytes});\n}\n")
