# Turns the control page into a C++ source at build time: cmake -DIN=page.html -DOUT=page.cpp -P web_embed.cmake
# Bytes rather than a string literal, so nothing in the page can end the literal early.
file(READ "${IN}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}.tmp"
"// Generated from web_page.html by web_embed.cmake.\n"
"#include <string>\n"
"#include \"host/ui/web.h\"\n"
"namespace zc {\n"
"namespace {\n"
"const char kPage[] = {\n${bytes}};\n"
"}\n"
"const std::string& webPage() {\n"
"    static const std::string page(kPage, sizeof kPage);\n"
"    return page;\n"
"}\n"
"}  // namespace zc\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
