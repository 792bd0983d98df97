# Writes OUTPUT, a C++ source that holds the bytes of each of FILES (comma-separated, in
# SOURCE_DIR) and defines findwebasset() over them. Run as cmake -P by hub/web/CMakeLists.txt.
# index.html is served at "/", every other file at "/" and its name; the content type follows
# from the file's extension.
string(REPLACE "," ";" files "${FILES}")
set(arrays "")
set(entries "")
set(index 0)
foreach(file IN LISTS files)
    file(READ ${SOURCE_DIR}/${file} hex HEX)
    string(LENGTH "${hex}" digits)
    math(EXPR length "${digits} / 2")
    # Sixteen bytes a line; a zero after the last keeps an empty file's array legal.
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(REPEAT "0x..," 16 line)
    string(REGEX REPLACE "(${line})" "\\1\n    " bytes "${bytes}")
    string(APPEND arrays "// ${file}\nconst unsigned char file${index}[] = {\n    ${bytes}0};\n\n")
    if(file STREQUAL "index.html")
        set(path "/")
    else()
        set(path "/${file}")
    endif()
    if(file MATCHES "\\.html$")
        set(type "text/html; charset=utf-8")
    elseif(file MATCHES "\\.js$")
        set(type "text/javascript")
    elseif(file MATCHES "\\.css$")
        set(type "text/css")
    else()
        message(FATAL_ERROR "embed.cmake: no content type for ${file}")
    endif()
    string(APPEND entries
        "    {\"${path}\", \"${type}\", {reinterpret_cast<const char*>(file${index}), ${length}}},\n")
    math(EXPR index "${index} + 1")
endforeach()

file(WRITE ${OUTPUT} "// Written by hub/web/embed.cmake from the files in hub/web/; edit those instead.
#include \"hub/webassets.h\"

namespace {

${arrays}const WebAsset assets[] = {
${entries}};

}  // namespace

const WebAsset* findwebasset(std::string_view path) {
    for (const WebAsset& asset : assets) {
        if (asset.path == path) {
            return &asset;
        }
    }
    return nullptr;
}
")
