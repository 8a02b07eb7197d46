/*
 * Builds paths from the compile-time QV_SOURCE_DIR and QV_BINARY_DIR, and returns an empty string
 * for shared media when its folder is absent.
 */
#include "TestPaths.h"

#include <sys/stat.h>

namespace qvtest {

std::string sourceDir() { return QV_SOURCE_DIR; }
std::string binaryDir() { return QV_BINARY_DIR; }

std::string sharedMediaDir()
{
    // The path is relative to the source tree, so an out-of-tree build finds the same folder.
    std::string dir = sourceDir() + "/../shared/media";
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return "";
    return dir;
}

std::string sharedMedia(const std::string& name)
{
    std::string dir = sharedMediaDir();
    return dir.empty() ? "" : dir + "/" + name;
}

}  // namespace qvtest
