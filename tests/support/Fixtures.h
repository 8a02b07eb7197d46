// The test media that tests/fixtures/make-fixtures.sh makes during the build.
#pragma once

#include <string>

namespace qvtest {

// Path of build/fixtures/<name>; fails the calling test (and returns "")
// when the build did not make it.
std::string fixture(const std::string& name);

}  // namespace qvtest
