// Where the tests find the sources, the build and the shared sample media.
#pragma once

#include <string>

namespace qvtest {

std::string sourceDir();
std::string binaryDir();

// The real-world samples beside the project (../shared/media), or "" when
// that folder is absent; tests that use them skip then.
std::string sharedMediaDir();
std::string sharedMedia(const std::string& name);

}  // namespace qvtest
