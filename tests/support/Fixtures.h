// Test media made on demand with the ffmpeg command, cached in the build
// folder, so that every test can name the fixture it needs.
#pragma once

#include <string>

namespace qvtest {

// Path of build/fixtures/<name>, made once with
//   ffmpeg -hide_banner -loglevel error -y <ffmpegArgs> <path>
// (written to a temporary name and renamed, so that tests running in
// parallel never see half a file). Fails the calling test when ffmpeg
// fails; returns "" then.
std::string fixture(const std::string& name, const std::string& ffmpegArgs);

}  // namespace qvtest
