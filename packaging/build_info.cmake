# Writes OUTPUT: this build's version, the commit its sources are at (with "-modified" when the
# tree differs from it) and the libraries it was built with. Run at every build, so the commit
# follows the tree; the file is rewritten only when its text changes.
set(commit "unknown")
find_package(Git QUIET)
if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-parse --short=12 HEAD
        OUTPUT_VARIABLE head OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc ERROR_QUIET)
    if(rc EQUAL 0)
        set(commit ${head})
        execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} diff --quiet HEAD --
            RESULT_VARIABLE dirty ERROR_QUIET)
        if(NOT dirty EQUAL 0)
            string(APPEND commit "-modified")
        endif()
    endif()
endif()
set(rows "")
string(REPLACE "|" ";" libraries "${LIBRARIES}")
foreach(entry IN LISTS libraries)
    string(REPLACE "=" ";" pair "${entry}")
    list(GET pair 0 name)
    list(GET pair 1 version)
    string(APPEND rows "    {\"${name}\", \"${version}\"},\n")
endforeach()
file(CONFIGURE OUTPUT ${OUTPUT} @ONLY CONTENT "// Made by packaging/build_info.cmake.
#include \"build_info.h\"

namespace obs::build_info {

const std::string_view kVersion = \"${VERSION}\";
const std::string_view kCommit = \"${commit}\";
const Library kLibraries[] = {
${rows}};
const std::span<const Library> kLibrariesBuiltWith = kLibraries;

} // namespace obs::build_info
")
