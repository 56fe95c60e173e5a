# Turns a binary file into a C++ source defining tamsel::resources::icon_png().
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUTPUT} "#include \"resources/icon.h\"\nnamespace tamsel::resources {\nnamespace {\nconst unsigned char kIcon[${size}] = {${bytes}};\n}\nstd::span<const unsigned char> icon_png() { return {kIcon, sizeof kIcon}; }\n}  // namespace tamsel::resources\n")
