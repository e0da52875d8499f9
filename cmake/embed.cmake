# Embeds a file into a C++ source at build time: as text (a const char* function) or as bytes.
set(TOVI_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_file.cmake)

function(tovi_embed out_var input symbol mode)
  get_filename_component(name ${input} NAME)
  set(output ${CMAKE_CURRENT_BINARY_DIR}/embedded_${symbol}.cpp)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${output} -DSYMBOL=${symbol} -DMODE=${mode} -P ${TOVI_EMBED_SCRIPT}
    DEPENDS ${input} ${TOVI_EMBED_SCRIPT}
    COMMENT "Embedding ${name}")
  set(${out_var} ${output} PARENT_SCOPE)
endfunction()
