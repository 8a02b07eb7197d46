#include "Fixtures.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "TestPaths.h"

namespace qvtest {

std::string fixture(const std::string& name, const std::string& ffmpegArgs)
{
    std::string dir = binaryDir() + "/fixtures";
    mkdir(dir.c_str(), 0755);
    std::string path = dir + "/" + name;
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && st.st_size > 0)
        return path;

    // Keep the extension so that ffmpeg picks the container from it.
    std::string::size_type dot = name.rfind('.');
    std::string ext = dot == std::string::npos ? "" : name.substr(dot);
    std::string tmp = dir + "/.tmp-" + std::to_string(getpid()) + "-" + name + ext;
    std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y " + ffmpegArgs + " '" + tmp + "'";
    int rc = std::system(cmd.c_str());
    if (rc != 0 || std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::remove(tmp.c_str());
        ADD_FAILURE() << "could not make fixture " << name << ": " << cmd;
        return "";
    }
    return path;
}

}  // namespace qvtest
