// The last picture the surface showed, kept for --snapshot and written as a
// PNG with FFmpeg's encoder.
#pragma once

#include <stdint.h>

#include <mutex>
#include <string>
#include <vector>

class Snapshot {
public:
    // Keeps a copy of an RGBA picture, rows top first; called on the video
    // renderer thread for every picture shown.
    void keep(int width, int height, const std::vector<uint8_t>& rgba);
    bool empty() const;
    // Writes the kept picture; "" on success, else why it failed.
    std::string writePng(const std::string& path) const;

private:
    mutable std::mutex mMutex;  // guards the fields below
    int mWidth = 0;
    int mHeight = 0;
    std::vector<uint8_t> mRgba;
};
