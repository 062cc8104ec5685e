# Turns a binary file into a C++ source defining kHevcClip and kHevcClipSize.
file(READ ${IN} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
file(WRITE ${OUT} "// Generated at build time from ${IN}.\n#include <cstddef>\n#include <cstdint>\nnamespace zc::encstandin {\nextern const uint8_t kHevcClip[] = {${body}};\nextern const size_t kHevcClipSize = sizeof(kHevcClip);\n}  // namespace zc::encstandin\n")
