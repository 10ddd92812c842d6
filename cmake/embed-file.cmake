# Writes a C++ source that links the bytes of FILE under the symbols SYMBOL and SYMBOL_end. The
# file's hash is written into the source, so a compiler cache never hands back an object with an
# older copy of the bytes.
file(SHA256 "${FILE}" _hash)
file(WRITE "${OUT}.tmp"
  "// Made by the build from ${FILE} (sha256 ${_hash}).\n"
  "__asm__(\".section .rodata\\n\"\n"
  "        \".global ${SYMBOL}\\n\"\n"
  "        \".global ${SYMBOL}_end\\n\"\n"
  "        \".balign 16\\n\"\n"
  "        \"${SYMBOL}:\\n\"\n"
  "        \".incbin \\\"${FILE}\\\"\\n\"\n"
  "        \"${SYMBOL}_end:\\n\"\n"
  "        \".previous\\n\");\n")
file(RENAME "${OUT}.tmp" "${OUT}")
