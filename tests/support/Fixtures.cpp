/*
 * Resolves a media file name below binaryDir() and records a test failure when the file is absent
 * or empty.
 */
#include "Fixtures.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "TestPaths.h"

namespace qvtest {

std::string fixture(const std::string& name)
{
    std::string path = binaryDir() + "/fixtures/" + name;
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || st.st_size == 0) {
        ADD_FAILURE() << "missing fixture " << path << " (made by tests/fixtures/make-fixtures.sh)";
        return "";
    }
    return path;
}

}  // namespace qvtest
