# cmake -DINPUTS="a;b" -DOUTPUT= -P join_files.cmake: script parts joined into one statement, their texts
# in order with a comma and a line break between them.
set(content "")
foreach(input ${INPUTS})
  file(READ ${input} text)
  if(content)
    string(APPEND content ",\n")
  endif()
  string(APPEND content "${text}")
endforeach()
file(WRITE ${OUTPUT} "${content}")
